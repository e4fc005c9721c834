// The built-in template pipes, seeded into the pipes folder at every start of `record`. The
// meeting summary is seeded disabled: enabled, it would send every meeting's transcript to a
// cloud model without the user having asked for it.
#include <array>

#include "vistrel/pipes/install.hpp"

namespace vistrel::pipes {
namespace {

constexpr std::string_view kDayRecap = R"(---
schedule: manual
enabled: true
template: true
title: Day Recap
description: "Today's accomplishments, key moments, and unfinished work"
icon: "📋"
featured: true
---

Read the vistrel-api skill first: it explains how to query the local API.

Analyse my screen and audio activity of the last 16 hours and write a recap of my day.

Answer in exactly these sections:

## Summary
One sentence on what the day was about.

## Top 3 accomplishments
Three bullet points, each with the approximate time it happened.

## Key moments
Important conversations, decisions or discoveries, with times.

## Unfinished work
What I started and did not finish, and where I left it.

## Patterns
How I spent my attention: focus blocks, context switches, interruptions.

End with one line starting with "Next step:" naming the most useful thing to do next.
)";

constexpr std::string_view kStandupUpdate = R"(---
schedule: manual
enabled: true
template: true
title: Standup Update
description: "What you did, what's next, and any blockers"
icon: "🏢"
featured: true
---

Read the vistrel-api skill first: it explains how to query the local API.

Write my stand-up update from my activity of the last 24 hours. Use at most 3 searches of 10
results each.

## Yesterday
What I worked on, as short bullet points.

## Today
What I am likely to work on next, based on unfinished work.

## Blockers
Anything that held me up, or "None".

Keep the whole update under 150 words.
)";

constexpr std::string_view kAiHabits = R"(---
schedule: manual
enabled: true
template: true
title: AI Habits
description: "How you use AI tools — patterns and insights"
icon: "🤖"
featured: true
---

Read the vistrel-api skill first: it explains how to query the local API.

Find how I used AI tools in the last 24 hours. Search with one application-name filter per tool:
ChatGPT, Claude, Copilot, Cursor, Gemini, Perplexity. Use at most 6 searches of 5 results each.

## Tools
Each tool I used, with the approximate time spent in it.

## Purposes
What I used each tool for (coding, writing, research, ...).

## Usage patterns
When and how I reach for AI tools during the day.

## Effectiveness
Where the tools helped and where they slowed me down.

End with one line starting with "Tip:" suggesting how to use AI tools better.
)";

constexpr std::string_view kTimeBreakdown = R"(---
schedule: manual
enabled: true
template: true
title: Time Breakdown
description: "Where your time went — by app, project, and category"
icon: "⏱"
featured: false
---

Read the vistrel-api skill first: it explains how to query the local API.

Break down my last 12 hours. Prefer counting queries on the raw SQL route over reading many
search results; use at most 4 searches of 10 results each.

## By application
Each application with its duration and percentage of the total.

## By category
Coding, meetings, browsing, writing, communication, other: duration and percentage.

## By project
The projects I worked on, with their durations.

## Productivity score
Focused hours (coding plus writing) over total hours, as a percentage.

End with one line starting with "Suggestion:" on how to spend the next hours better.
)";

constexpr std::string_view kVideoExport = R"(---
schedule: manual
enabled: true
template: true
title: Export Video Clip
description: "Create a video of your recent screen activity"
icon: "🎬"
featured: false
---

Read the vistrel-api skill first: it explains how to call the local API.

Export a video clip of my last 5 minutes of screen activity through the export route, with the
start "5m ago" and the end "now". When the export finishes, show the output path it returns.

When rendering takes long, suggest exporting a shorter range instead.
)";

constexpr std::string_view kMeetingSummary = R"(---
schedule: manual
enabled: false
preset:
  - vistrel-cloud
trigger:
  events:
    - meeting_ended
template: true
title: Meeting Summary
description: Auto-summarizes the meeting that just ended and patches the summary back onto the meeting record (title + note).
icon: "🤝"
featured: false
---

Read the vistrel-api skill first: it explains how to call the local API. Send the local API key
from the environment variable VISTREL_LOCAL_API_KEY with every call.

1. Fetch the latest meeting from the meetings route.
2. Summarise what was said during the meeting's time window: read its audio transcripts first,
   then the screen text when the audio does not say enough.
3. Update the meeting with one call:
   - append the summary to the meeting's note under a "## Summary" heading, keeping what the
     note already holds;
   - only when the meeting has no title or a generic one (such as "Meeting" or an application
     name), replace it by a title of 5 to 8 words.

When nothing worth saving was said, skip the update and say so.
)";

constexpr std::array<BuiltinPipe, 6> kBuiltins{{
    {"day-recap", kDayRecap},
    {"standup-update", kStandupUpdate},
    {"ai-habits", kAiHabits},
    {"time-breakdown", kTimeBreakdown},
    {"video-export", kVideoExport},
    {"meeting-summary", kMeetingSummary},
}};

}  // namespace

std::span<const BuiltinPipe> builtin_pipes() { return kBuiltins; }

}  // namespace vistrel::pipes
