#include "vistrel/pipes/prompt.hpp"

#include <algorithm>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "vistrel/pipes/cron.hpp"
#include "vistrel/pipes/schedule.hpp"

namespace vistrel::pipes {

std::uint64_t pipe_context_window_secs(std::string_view schedule) {
  return std::min<std::uint64_t>(parse_interval_schedule(schedule).value_or(3600), 28800);
}

std::string build_pipe_context_header(const PipeConfig& config, const std::optional<std::string>& extra,
                                      std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  using std::chrono::seconds;
  const auto now_s = std::chrono::floor<seconds>(now);
  if (!zone) zone = local_time_zone();
  const auto local = date::make_zoned(zone, now_s);
  const std::string day = date::format("%Y-%m-%d", local);
  // For a zone both read as the offset: "+02:00".
  const std::string offset = date::format("%Ez", local);
  const auto window = seconds(static_cast<seconds::rep>(pipe_context_window_secs(config.schedule)));
  const std::string start = date::format("%Y-%m-%dT%H:%M:%SZ", now_s - window);
  const std::string end = date::format("%Y-%m-%dT%H:%M:%SZ", now_s);
  std::string out = fmt::format("Time range: {} to {}\nDate: {}\nTimezone: {} (UTC{})\nPipe name: {}\n", start, end,
                                day, offset, offset, config.name);
  if (extra) out += *extra;
  out += "\nDo the work described above now. Do NOT re-run this pipe via CLI.\n";
  return out;
}

std::string local_api_base_url(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

std::string assemble_pipe_prompt(std::string_view body, std::uint16_t port,
                                 const std::optional<std::string>& preset_prompt,
                                 const std::optional<std::string>& connections_context, bool key_required) {
  std::string out;
  if (preset_prompt) {
    out += *preset_prompt;
    out += "\n\n";
  }
  out +=
      "CRITICAL: You ARE this pipe. You are already running inside it. NEVER run `vistrel pipe run` — that would "
      "create a recursive duplicate. Execute the task directly using the tools available to you (bash, file I/O, HTTP "
      "requests, etc.).\n"
      "\n"
      "OS: linux\n"
      "Output directory: ./output/\n";
  out += "Vistrel API: " + local_api_base_url(port);
  if (key_required) {
    out +=
        "\nAPI Authentication: REQUIRED. Add `-H \"Authorization: Bearer $VISTREL_LOCAL_API_KEY\"` to ALL curl "
        "requests to the Vistrel API. The env var is already set in your environment.\n";
  }
  out += "\n";
  out += "Prefer bun/TypeScript for scripts. Python may not be installed.\n";
  out += fmt::format(
      "Send notifications via POST {} with {{\"title\": \"...\", \"body\": \"...\"}}. Body supports markdown. File "
      "links MUST use absolute paths (e.g. [View log](/Users/me/file.md)), never relative paths like ./output/file.md "
      "— relative paths break the notification link handler.",
      kNotifyUrl);
  out += "\n\n";
  out += body;
  if (connections_context) {
    out += "\n\n";
    out += *connections_context;
    out +=
        "\n\nConnection write policy: never POST, PUT, or PATCH to a connection proxy unless the pipe body or user "
        "explicitly asks you to create, write, or modify something in that service. Read first, write only when "
        "clearly instructed.";
  }
  return out;
}

}  // namespace vistrel::pipes
