#pragma once
// The one structured-logging facade every component emits through.
// Events carry a level, a target (the emitting module's path, e.g. "vistrel_db::write_queue"),
// a formatted message and optional named fields. Until a sink is installed (the engine's
// init_logging) events are discarded, which is what commands that run without logging expect.
//
//   vistrel::log::info("vistrel_db::write_queue", "flushed {} ops", n);
//   vistrel::log::warn("vistrel_audio::device", vistrel::log::Fields{{"device", name}, {"tries", 3}},
//                      "stream restarted");
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vistrel::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level);

// A named value attached to an event; the value is formatted when the field is built.
struct Field {
  std::string_view name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::to_string(v)) {}
};

// The fields of one event, passed before the format string to tell the overloads apart.
class Fields {
 public:
  Fields(std::initializer_list<Field> fields) : fields_(fields) {}
  std::span<const Field> span() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// One event as a sink sees it. The views live only for the duration of the call.
struct Record {
  Level level = Level::info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Receives every event that passes `enabled`. Installed once per process.
class Sink {
 public:
  virtual ~Sink() = default;
  // Cheap check, called before the message is formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
  // Events with fields arrive here; the default renders them as " name=value" after the message.
  virtual void write_record(const Record& record);
  // Writes out anything buffered (called when the logging guard is released).
  virtual void flush() {}
};

// Installs `sink` as the process-wide sink (nullptr uninstalls). Thread-safe.
void install(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> installed();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);
void emit(const Record& record);
// Flushes the installed sink, if any.
void flush();

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  emit(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void log(Level level, std::string_view target, Fields fields, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(level, target)) return;
  const std::string message = fmt::format(f, std::forward<A>(args)...);
  emit(Record{level, target, message, fields.span()});
}

template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::trace, t, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::debug, t, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::info, t, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::warn, t, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  log(Level::error, t, f, std::forward<A>(a)...);
}

template <class... A>
void trace(std::string_view t, Fields x, fmt::format_string<A...> f, A&&... a) {
  log(Level::trace, t, x, f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view t, Fields x, fmt::format_string<A...> f, A&&... a) {
  log(Level::debug, t, x, f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, Fields x, fmt::format_string<A...> f, A&&... a) {
  log(Level::info, t, x, f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, Fields x, fmt::format_string<A...> f, A&&... a) {
  log(Level::warn, t, x, f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view t, Fields x, fmt::format_string<A...> f, A&&... a) {
  log(Level::error, t, x, f, std::forward<A>(a)...);
}

}  // namespace vistrel::log
