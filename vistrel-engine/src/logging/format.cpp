#include <array>
#include <memory>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include "vistrel/engine/logging.hpp"

namespace vistrel::engine {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kDim = "\x1b[2m";

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return spdlog::level::trace;
    case log::Level::debug:
      return spdlog::level::debug;
    case log::Level::info:
      return spdlog::level::info;
    case log::Level::warn:
      return spdlog::level::warn;
    case log::Level::error:
      return spdlog::level::err;
    case log::Level::off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

// The level, right-aligned in five columns, optionally coloured.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    struct Style {
      std::string_view text, code;
    };
    Style style{"ERROR", "\x1b[31m"};
    switch (msg.level) {
      case spdlog::level::trace:
        style = {"TRACE", "\x1b[35m"};
        break;
      case spdlog::level::debug:
        style = {"DEBUG", "\x1b[34m"};
        break;
      case spdlog::level::info:
        style = {" INFO", "\x1b[32m"};
        break;
      case spdlog::level::warn:
        style = {" WARN", "\x1b[33m"};
        break;
      default:
        break;
    }
    const auto [text, code] = style;
    if (colour_) dest.append(code.data(), code.data() + code.size());
    dest.append(text.data(), text.data() + text.size());
    if (colour_) dest.append(kReset.data(), kReset.data() + kReset.size());
  }

  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(colour_); }

 private:
  bool colour_;
};

std::unique_ptr<spdlog::pattern_formatter> make_formatter(bool colour) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  f->add_flag<LevelFlag>('*', colour);
  f->set_pattern(colour ? "\x1b[2m%Y-%m-%dT%H:%M:%S.%fZ\x1b[0m %* \x1b[2m%n:\x1b[0m %v"
                        : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  return f;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time, const log::Record& r, bool colour) {
  // The formatter caches the formatted second and is not thread-safe: one per thread.
  thread_local std::array<std::unique_ptr<spdlog::pattern_formatter>, 2> formatters;
  auto& formatter = formatters[colour ? 1 : 0];
  if (!formatter) formatter = make_formatter(colour);

  std::string payload(r.message);
  for (const auto& f : r.fields) {
    payload += ' ';
    if (colour) {
      payload.append(kItalic).append(f.name).append(kReset).append(kDim).append("=").append(kReset);
    } else {
      payload.append(f.name).append("=");
    }
    payload.append(f.value);
  }
  const spdlog::details::log_msg msg(time, spdlog::source_loc{},
                                     spdlog::string_view_t(r.target.data(), r.target.size()), to_spdlog(r.level),
                                     spdlog::string_view_t(payload.data(), payload.size()));
  spdlog::memory_buf_t buf;
  formatter->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

bool log_colours_enabled(const EnvReader& env) {
  const auto v = env ? env("NO_COLOR") : std::nullopt;
  return !v || v->empty();
}

}  // namespace vistrel::engine
