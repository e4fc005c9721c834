#pragma once
// The one structured-logging facade every component emits through.
// Events carry a level, a target (the emitting module's path, e.g. "vistrel_db::write_queue")
// and a formatted message. Until a sink is installed (the engine's init_logging) events are
// discarded, which is what commands that run without logging expect.
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <string_view>

namespace vistrel::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level level);

// Receives every event that passes `enabled`. Installed once per process.
class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap check, called before the message is formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  // Writes out anything buffered (called when the logging guard is released).
  virtual void flush() {}
};

// Installs `sink` as the process-wide sink (nullptr uninstalls). Thread-safe.
void install(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> installed();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::error, t, f, std::forward<A>(a)...); }

}  // namespace vistrel::log
