// The run's prompt header (under TZ=Europe/Berlin) and the assembled prompt, as exact texts.
#include <chrono>

#include <gtest/gtest.h>

#include "vistrel/pipes/prompt.hpp"

namespace vp = vistrel::pipes;
using namespace std::chrono;

namespace pipes_prompts_test {

sys_seconds utc(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

vp::PipeConfig pipe_named(std::string name, std::string schedule) {
  vp::PipeConfig c;
  c.name = std::move(name);
  c.schedule = std::move(schedule);
  return c;
}

TEST(PromptHeader, RangeDateAndZoneOfTheRun) {
  ASSERT_STREQ(std::getenv("TZ"), "Europe/Berlin");
  const std::string tail = "\nDo the work described above now. Do NOT re-run this pipe via CLI.\n";
  struct Case {
    std::string schedule;
    sys_seconds now;
    std::optional<std::string> extra;
    std::string want;
  };
  const Case cases[] = {
      // A day's interval is capped at 8 hours; winter time is +01:00.
      {"every 24h", utc(2026, 3, 14, 8, 0), std::nullopt,
       "Time range: 2026-03-14T00:00:00Z to 2026-03-14T08:00:00Z\nDate: 2026-03-14\nTimezone: +01:00 (UTC+01:00)\n"
       "Pipe name: daily\n" +
           tail},
      // Cron and manual pipes look back one hour; summer time is +02:00.
      {"0 9 * * *", utc(2026, 7, 1, 7, 0), std::nullopt,
       "Time range: 2026-07-01T06:00:00Z to 2026-07-01T07:00:00Z\nDate: 2026-07-01\nTimezone: +02:00 (UTC+02:00)\n"
       "Pipe name: daily\n" +
           tail},
      {"manual", utc(2026, 7, 1, 7, 0), std::nullopt,
       "Time range: 2026-07-01T06:00:00Z to 2026-07-01T07:00:00Z\nDate: 2026-07-01\nTimezone: +02:00 (UTC+02:00)\n"
       "Pipe name: daily\n" +
           tail},
      // A short interval is used as it is; the date is the local one (00:30 in Berlin).
      {"every 30m", utc(2026, 3, 13, 23, 30), "Connected: calendar\n",
       "Time range: 2026-03-13T23:00:00Z to 2026-03-13T23:30:00Z\nDate: 2026-03-14\nTimezone: +01:00 (UTC+01:00)\n"
       "Pipe name: daily\nConnected: calendar\n" +
           tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vp::build_pipe_context_header(pipe_named("daily", c.schedule), c.extra, c.now), c.want) << c.schedule;
  }
  // Sub-second parts of "now" do not show.
  EXPECT_EQ(vp::build_pipe_context_header(pipe_named("daily", "every 24h"), {}, utc(2026, 3, 14, 8, 0) + 999ms),
            cases[0].want);
}

const std::string kBlockHead =
    "CRITICAL: You ARE this pipe. You are already running inside it. NEVER run `vistrel pipe run` — that would create "
    "a recursive duplicate. Execute the task directly using the tools available to you (bash, file I/O, HTTP "
    "requests, etc.).\n"
    "\n"
    "OS: linux\n"
    "Output directory: ./output/\n"
    "Vistrel API: http://localhost:3030\n";
const std::string kAuth =
    "API Authentication: REQUIRED. Add `-H \"Authorization: Bearer $VISTREL_LOCAL_API_KEY\"` to ALL curl requests to "
    "the Vistrel API. The env var is already set in your environment.\n"
    "\n";
const std::string kBlockTail =
    "Prefer bun/TypeScript for scripts. Python may not be installed.\n"
    "Send notifications via POST http://localhost:11435/notify with {\"title\": \"...\", \"body\": \"...\"}. Body "
    "supports markdown. File links MUST use absolute paths (e.g. [View log](/Users/me/file.md)), never relative paths "
    "like ./output/file.md — relative paths break the notification link handler.\n"
    "\n";

TEST(AssembledPrompt, BlockWithAndWithoutTheKey) {
  EXPECT_EQ(vp::assemble_pipe_prompt("Summarise my day.", 3030, {}, {}, false),
            kBlockHead + kBlockTail + "Summarise my day.");
  EXPECT_EQ(vp::assemble_pipe_prompt("Summarise my day.", 3030, {}, {}, true),
            kBlockHead + kAuth + kBlockTail + "Summarise my day.");

  const std::string policy =
      "\n\nConnection write policy: never POST, PUT, or PATCH to a connection proxy unless the pipe body or user "
      "explicitly asks you to create, write, or modify something in that service. Read first, write only when clearly "
      "instructed.";
  EXPECT_EQ(vp::assemble_pipe_prompt("Body", 3030, "Answer in French.", "## Slack (slack)", false),
            "Answer in French.\n\n" + kBlockHead + kBlockTail + "Body\n\n## Slack (slack)" + policy);

  // The port is the API's; no key or token value ever appears.
  const auto other = vp::assemble_pipe_prompt("b", 4040, {}, {}, true);
  EXPECT_NE(other.find("Vistrel API: http://localhost:4040\nAPI Authentication"), std::string::npos);
  EXPECT_EQ(other.find("vl_pipe_"), std::string::npos);
}

}  // namespace pipes_prompts_test
