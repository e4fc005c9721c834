#pragma once
// The records the meeting operations of DatabaseManager take and give (meetings.cpp), and the
// statement texts the transcript benchmark compares.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

// A meeting to insert open. `start` is the caller's clock; stored in the canonical form.
struct NewMeeting {
  // Declared, so no aggregate: g++ 12 destroys an aggregate temporary in a co_await twice.
  NewMeeting() = default;
  NewMeeting(std::string app, std::optional<std::string> title, std::optional<std::string> attendees,
             std::string detection_source, UtcTime start)
      : app(std::move(app)),
        title(std::move(title)),
        attendees(std::move(attendees)),
        detection_source(std::move(detection_source)),
        start(start) {}
  std::string app;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::string detection_source;
  UtcTime start{};
};

// The list's filters: bounds on meeting_start (inclusive), a case-insensitive text over title,
// attendees and note, and the page.
struct MeetingListFilter {
  MeetingListFilter() = default;
  std::optional<UtcTime> start_time;
  std::optional<UtcTime> end_time;
  std::optional<std::string> q;  // trimmed; blank means no text filter
  std::uint32_t limit = 20;
  std::uint32_t offset = 0;
};

// What a committed merge did.
struct MeetingMergeOutcome {
  MeetingMergeOutcome() = default;
  std::int64_t kept_id = 0;
  // The meeting that was open when the merge read its rows (kept or merged away), as read then:
  // the merge has closed it.
  std::optional<MeetingRecord> closed_open;
};

// What a split did: both parts' ids, or nothing changed because the meeting is still open.
struct MeetingSplitOutcome {
  MeetingSplitOutcome() = default;
  bool still_open = false;
  std::int64_t before_id = 0;
  std::int64_t after_id = 0;
};

// One final live transcript segment to store (meeting_transcript_segments). `transcript` is
// stored trimmed; `captured_at` in the canonical form.
struct NewLiveSegment {
  NewLiveSegment() = default;
  std::int64_t meeting_id = 0;
  std::string provider;
  std::optional<std::string> model;
  std::string item_id;
  std::string device_name;
  std::string device_type;
  std::optional<std::string> speaker_name;
  std::string transcript;
  UtcTime captured_at{};
};

// The most typed text a note gains, in characters, and the suffix of a cut one.
inline constexpr std::size_t kNoteTypedTextLimit = 5000;
inline constexpr std::string_view kNoteTruncatedSuffix = "\xE2\x80\xA6 (truncated)";
inline constexpr std::size_t kNoteMaxEditedFiles = 200;

// The split point's message when it is not strictly inside the meeting (a protocol error).
std::string split_point_message(std::string_view at, std::string_view meeting_start, std::string_view meeting_end);

namespace detail {
// The transcript statement as its rules read (?1 the meeting id), and the one
// get_meeting_transcript runs (?1 the id, ?2 the current time for an open meeting's window): the
// same rows, narrowed by index ranges on the stored UTC texts first.
std::string_view meeting_transcript_literal_sql();
std::string_view meeting_transcript_sql();
}  // namespace detail

}  // namespace vistrel::db
