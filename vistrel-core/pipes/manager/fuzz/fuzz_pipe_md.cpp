// libFuzzer target of pipe.md. Any text either fails with a message or reads into a
// configuration that the writer turns into a file which reads back to the same configuration
// and body; the schedule text of what was read goes through the schedule reader and the cron
// search.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/pipes/pipe_config.hpp"
#include "vistrel/pipes/schedule.hpp"

namespace {

using namespace vistrel::pipes;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "check failed: %s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// What a written configuration reads back as.
PipeConfig as_read_back(PipeConfig c) {
  c.name.clear();
  if (c.model == "claude-haiku-4-5" || c.model == "claude-haiku-4-5@20251001") c.model = "auto";
  for (auto key : kReservedConfigKeys) c.config.erase(std::string(key));
  if (c.subagent) c.config.erase("subagent");
  if (c.privacy_filter) c.config.erase("privacy_filter");
  return c;
}

void check_schedule(std::string_view text) {
  const PipeSchedule s = parse_pipe_schedule(text);
  const ScheduleTime now{std::chrono::sys_days{std::chrono::year{2026} / 10 / 25}};
  (void)schedule_due(s, ScheduleTime{}, now);
  (void)next_schedule_time(s, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_schedule(text);
  auto parsed = parse_pipe_md(text);
  if (!parsed) {
    if (parsed.error().message.empty()) fail("an error without a message", text);
    return 0;
  }
  check_schedule(parsed->config.schedule);
  const std::string json = pipe_config_json(parsed->config);
  if (!vistrel::core::parse_json(json)) fail("the JSON form does not read", json);
  auto written = serialize_pipe_md(parsed->config, parsed->body);
  if (!written) return 0;  // the YAML writer refused a value
  auto again = parse_pipe_md(*written);
  if (!again) fail(("the written file does not read back: " + again.error().message).c_str(), *written);
  // Compared through the JSON form: a NaN is never equal to itself in memory.
  if (pipe_config_json(again->config) != pipe_config_json(as_read_back(parsed->config))) {
    fail("the written file reads back differently", *written);
  }
  if (again->body != parsed->body) fail("the body changed", *written);
  return 0;
}
