// libFuzzer target of pipe.md. Any text either fails with a message or reads into a
// configuration that the writer turns into a file which reads back to the same configuration
// and body; the schedule text of what was read goes through the schedule reader and the cron
// search. Inputs starting with 0x01 drive the writer with arbitrary texts instead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"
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
  // An extra boolean under a flag's name comes back as the flag; anything else there is dropped.
  for (auto [key, flag] : {std::pair{"subagent", &c.subagent}, std::pair{"privacy_filter", &c.privacy_filter}}) {
    auto it = c.config.find(key);
    if (it == c.config.end()) continue;
    if (!*flag && it->second.is_boolean()) *flag = it->second.get<bool>();
    c.config.erase(it);
  }
  return c;
}

// yaml-cpp's writer puts U+FFFD for the Unicode noncharacters (U+FDD0..U+FDEF, U+nFFFE,
// U+nFFFF) in quoted strings: the one change a round trip may make. `text` is UTF-8.
std::string noncharacters_replaced(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Through the JSON form (a NaN is never equal to itself in memory), read back so that keys the
// replacement reorders compare by name.
bool same_config(const PipeConfig& a, const PipeConfig& b) {
  return nlohmann::json::parse(noncharacters_replaced(pipe_config_json(a))) ==
         nlohmann::json::parse(noncharacters_replaced(pipe_config_json(b)));
}

void check_schedule(std::string_view text) {
  const PipeSchedule s = parse_pipe_schedule(text);
  const ScheduleTime now{std::chrono::sys_days{std::chrono::year{2026} / 10 / 25}};
  (void)schedule_due(s, ScheduleTime{}, now);
  (void)next_schedule_time(s, now);
}

// Writer mode: the input is cut at 0x1f into texts (made UTF-8) that become the schedule, the
// agent, a preset, a word of permissions and extra keys and values; the file written must read
// back to the same configuration.
void check_writer(std::string_view input) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto end = input.find('\x1f', start);
    parts.push_back(vistrel::core::utf8_lossy(input.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  PipeConfig c;
  std::size_t i = 0;
  const auto next = [&]() -> std::string { return i < parts.size() ? parts[i++] : std::string("x"); };
  c.schedule = next();
  c.agent = next();
  c.preset = {next()};
  c.permissions = PipePermissionsConfig::word(next());
  while (i < parts.size()) {
    std::string key = next();
    c.config[key] = next();
  }
  // What reading does to them: trimmed presets, an empty word as "none".
  auto written = serialize_pipe_md(c, "body");
  if (!written) return;
  auto again = parse_pipe_md(*written);
  if (!again) fail(("a written configuration does not read back: " + again.error().message).c_str(), *written);
  PipeConfig want = as_read_back(c);
  want.preset.clear();
  if (auto p = std::string(vistrel::core::trim_unicode_whitespace(c.preset.front())); !p.empty()) want.preset = {p};
  if (std::get<std::string>(want.permissions.form).empty()) want.permissions = PipePermissionsConfig::word("none");
  if (!same_config(again->config, want)) {
    fail("a written configuration reads back differently",
         *written + "\nread: " + pipe_config_json(again->config) + "\nwant: " + pipe_config_json(want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text.front() == '\x01') {
    check_writer(text.substr(1));
    return 0;
  }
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
  if (!same_config(again->config, as_read_back(parsed->config))) {
    fail("the written file reads back differently", *written);
  }
  if (again->body != parsed->body) fail("the body changed", *written);
  return 0;
}
