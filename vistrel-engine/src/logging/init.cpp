#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "vistrel/engine/logging.hpp"

namespace vistrel::engine {
namespace fs = std::filesystem;

namespace detail {

class EngineLogSink final : public log::Sink {
 public:
  struct Parts {
    LogFilter filter;
    bool colour = true;
    std::function<void(std::string_view)> stdout_writer;
    std::unique_ptr<LogLineQueue> queue;  // null without file logging
    std::optional<fs::path> log_file;
    std::shared_ptr<SystemLog> system_log;
    bool crash_slot = false;
    std::function<std::chrono::system_clock::time_point()> now;
  };

  explicit EngineLogSink(Parts parts) : p_(std::move(parts)) {}

  bool enabled(log::Level level, std::string_view target) const override {
    if (p_.filter.enabled(level, target)) return true;
    if (p_.system_log && p_.system_log->accepts(level)) return true;
    if (p_.crash_slot) {
      if (auto crash = crash_.load(std::memory_order_acquire)) return crash->enabled(level, target);
    }
    return false;
  }

  void write(log::Level level, std::string_view target, std::string_view message) override {
    write_record(log::Record{level, target, message, {}});
  }

  void write_record(const log::Record& r) override {
    // The file and console layers carry the same filter, so the line is formatted once.
    if (p_.filter.enabled(r.level, r.target)) {
      std::string line = format_log_line(p_.now(), r, p_.colour);
      p_.stdout_writer(line);
      if (p_.queue) p_.queue->try_push(std::move(line));
    }
    if (p_.system_log && p_.system_log->accepts(r.level)) p_.system_log->write(r);
    if (p_.crash_slot) {
      if (auto crash = crash_.load(std::memory_order_acquire); crash && crash->enabled(r.level, r.target))
        crash->on_event(r);
    }
  }

  void flush() override {
    if (p_.queue) p_.queue->flush();
    std::fflush(stdout);
    if (auto crash = crash_.load(std::memory_order_acquire)) crash->flush();
  }

  void stop() {
    if (p_.queue) p_.queue->stop();
    std::fflush(stdout);
    if (auto crash = crash_.load(std::memory_order_acquire)) crash->flush();
  }

  bool set_crash(std::shared_ptr<CrashReportLayer> layer) {
    if (!p_.crash_slot) return false;
    crash_.store(std::move(layer), std::memory_order_release);
    return true;
  }

  const Parts& parts() const { return p_; }

 private:
  Parts p_;
  std::atomic<std::shared_ptr<CrashReportLayer>> crash_;
};

}  // namespace detail

namespace {

std::mutex g_mu;
std::weak_ptr<detail::EngineLogSink> g_active;
std::shared_ptr<spdlog::logger> g_previous_spdlog;

// Hands what libraries log through spdlog's default logger to our logging.
class SpdlogForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    log::Level level = log::Level::error;
    switch (msg.level) {
      case spdlog::level::trace:
        level = log::Level::trace;
        break;
      case spdlog::level::debug:
        level = log::Level::debug;
        break;
      case spdlog::level::info:
        level = log::Level::info;
        break;
      case spdlog::level::warn:
        level = log::Level::warn;
        break;
      case spdlog::level::off:
        return;
      default:
        break;  // err, critical
    }
    const std::string_view target = msg.logger_name.size()
                                        ? std::string_view(msg.logger_name.data(), msg.logger_name.size())
                                        : log_targets::spdlog_forward;
    if (!log::enabled(level, target)) return;
    log::emit(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

std::string loss_report_text(const LogLineQueue::LossReport& r) {
  std::string text;
  if (r.dropped) text = fmt::format("{} log lines dropped: the log file queue was full", r.dropped);
  if (r.failed) {
    if (!text.empty()) text += "; ";
    fmt::format_to(std::back_inserter(text), "{} log lines could not be written to the log file: {}", r.failed,
                   r.last_error.message());
  }
  return text;
}

void release_sink(const std::shared_ptr<detail::EngineLogSink>& sink) {
  {
    std::lock_guard lk(g_mu);
    if (log::installed() == sink) log::install(nullptr);
    if (g_previous_spdlog) {
      spdlog::set_default_logger(std::move(g_previous_spdlog));
      g_previous_spdlog.reset();
    }
    if (g_active.lock() == sink) g_active.reset();
  }
  sink->stop();
}

}  // namespace

bool set_crash_report_layer(std::shared_ptr<CrashReportLayer> layer) {
  std::lock_guard lk(g_mu);
  auto sink = g_active.lock();
  return sink && sink->set_crash(std::move(layer));
}

LoggingGuard::LoggingGuard(std::shared_ptr<detail::EngineLogSink> sink) : sink_(std::move(sink)) {}
LoggingGuard::LoggingGuard(LoggingGuard&& other) noexcept = default;
LoggingGuard& LoggingGuard::operator=(LoggingGuard&& other) noexcept {
  if (this != &other) {
    release();
    sink_ = std::move(other.sink_);
  }
  return *this;
}
LoggingGuard::~LoggingGuard() { release(); }

void LoggingGuard::release() {
  if (auto sink = std::move(sink_)) release_sink(sink);
}

void LoggingGuard::flush() {
  if (sink_) sink_->flush();
}

std::optional<fs::path> LoggingGuard::log_file() const { return sink_ ? sink_->parts().log_file : std::nullopt; }

std::shared_ptr<SystemLog> LoggingGuard::system_log() const { return sink_ ? sink_->parts().system_log : nullptr; }

const LogFilter& LoggingGuard::filter() const {
  static const LogFilter empty;
  return sink_ ? sink_->parts().filter : empty;
}

std::uint64_t LoggingGuard::dropped_lines() const {
  return sink_ && sink_->parts().queue ? sink_->parts().queue->dropped_total() : 0;
}

std::expected<LoggingGuard, LoggingError> init_logging(const fs::path& data_dir, bool debug, bool telemetry_disabled,
                                                       bool file_logging) {
  return init_logging(data_dir, debug, telemetry_disabled, file_logging, LoggingOptions{});
}

std::expected<LoggingGuard, LoggingError> init_logging(const fs::path& data_dir, bool debug, bool telemetry_disabled,
                                                       bool file_logging, LoggingOptions options) {
  {
    std::lock_guard lk(g_mu);
    if (!g_active.expired())
      return std::unexpected(LoggingError{
          LoggingError::Kind::already_initialized, data_dir, {}, "logging is already initialised in this process"});
  }

  detail::EngineLogSink::Parts parts;
  parts.colour = log_colours_enabled(options.env);
  parts.now = options.clock.now;

  if (file_logging) {
    RollingLogConfig config;
    config.folder = data_dir;
    config.max_file_size = options.max_file_size;
    config.max_total_size = options.max_total_size;
    config.clock = options.clock;
    config.remove = options.remove;
    auto writer = RollingLogWriter::open(std::move(config));
    if (!writer) {
      const auto& e = writer.error();
      if (e.step == RollingLogWriter::OpenStep::create_folder)
        return std::unexpected(
            LoggingError{LoggingError::Kind::create_folder, e.path, e.code,
                         fmt::format("failed to create log folder {}: {}", e.path.string(), e.code.message())});
      return std::unexpected(
          LoggingError{LoggingError::Kind::open_file, e.path, e.code,
                       fmt::format("failed to open log file {}: {}", e.path.string(), e.code.message())});
    }
    parts.log_file = writer->current_path();
    // Only the queue's writer thread touches the writer from here on.
    auto owned = std::make_shared<RollingLogWriter>(std::move(*writer));
    const bool colour = parts.colour;
    auto now = parts.now;
    parts.queue = std::make_unique<LogLineQueue>(
        options.queue_capacity, [owned](std::string_view line) { return owned->write_all(line); },
        [colour, now](const LogLineQueue::LossReport& r) {
          const std::string text = loss_report_text(r);
          return format_log_line(now(), log::Record{log::Level::warn, kLoggingTarget, text, {}}, colour);
        });
  }

  // One filter for both formatted layers, built once so a bad VISTREL_LOG item warns once.
  parts.filter = build_log_filter(debug, options.env, options.stderr_writer);
  parts.stdout_writer = options.stdout_writer ? std::move(options.stdout_writer) : [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  parts.system_log = options.system_log
                         ? *options.system_log
                         : make_system_log(system_log_backend_from_env(options.env, options.stderr_writer));
  parts.crash_slot = !telemetry_disabled;

  auto sink = std::make_shared<detail::EngineLogSink>(std::move(parts));
  {
    std::lock_guard lk(g_mu);
    if (!g_active.expired())
      return std::unexpected(LoggingError{
          LoggingError::Kind::already_initialized, data_dir, {}, "logging is already initialised in this process"});
    g_active = sink;
    log::install(sink);
    if (options.forward_spdlog) {
      auto forward = std::make_shared<spdlog::logger>("", std::make_shared<SpdlogForwardSink>());
      forward->set_level(spdlog::level::trace);
      g_previous_spdlog = spdlog::default_logger();
      spdlog::set_default_logger(std::move(forward));
    }
  }
  return LoggingGuard(std::move(sink));
}

std::string_view kind_name(LoggingError::Kind kind) noexcept {
  switch (kind) {
    case LoggingError::Kind::create_folder:
      return "create_folder";
    case LoggingError::Kind::open_file:
      return "open_file";
    case LoggingError::Kind::already_initialized:
      return "already_initialized";
  }
  return "unknown";
}

}  // namespace vistrel::engine
