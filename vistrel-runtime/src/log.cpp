#include "vistrel/runtime/log.hpp"

#include <atomic>

namespace vistrel::log {
namespace {
std::atomic<std::shared_ptr<Sink>> g_sink;
std::atomic<bool> g_any{false};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      return "OFF";
  }
  return "?";
}

void Sink::write_record(const Record& record) {
  if (record.fields.empty()) {
    write(record.level, record.target, record.message);
    return;
  }
  std::string text(record.message);
  for (const Field& f : record.fields) fmt::format_to(std::back_inserter(text), " {}={}", f.name, f.value);
  write(record.level, record.target, text);
}

void install(std::shared_ptr<Sink> sink) {
  g_any.store(sink != nullptr, std::memory_order_release);
  g_sink.store(std::move(sink), std::memory_order_release);
}

std::shared_ptr<Sink> installed() { return g_sink.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  // Fast path while no logging is installed.
  if (level == Level::off || !g_any.load(std::memory_order_acquire)) return false;
  auto sink = installed();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (auto sink = installed()) sink->write_record(Record{level, target, message, {}});
}

void emit(const Record& record) {
  if (auto sink = installed()) sink->write_record(record);
}

void flush() {
  if (auto sink = installed()) sink->flush();
}

}  // namespace vistrel::log
