#include "vistrel/runtime/log.hpp"

namespace vistrel::log {
namespace {
std::atomic<std::shared_ptr<Sink>> g_sink;
std::atomic<bool> g_any{false};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

void install(std::shared_ptr<Sink> sink) {
  g_any.store(sink != nullptr, std::memory_order_release);
  g_sink.store(std::move(sink), std::memory_order_release);
}

std::shared_ptr<Sink> installed() { return g_sink.load(std::memory_order_acquire); }

bool enabled(Level level, std::string_view target) {
  // Fast path while no logging is installed.
  if (!g_any.load(std::memory_order_acquire)) return false;
  auto sink = installed();
  return sink && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (auto sink = installed()) sink->write(level, target, message);
}

}  // namespace vistrel::log
