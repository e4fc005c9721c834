#pragma once
// The engine's logging set-up: one process-wide sink behind vistrel::log with
//  - a file layer: filtered lines to the rolling log files, through a bounded lossy queue
//    served by one writer thread (only when file logging is on);
//  - a console layer: filtered lines to standard output;
//  - a system-log layer: every event the platform log keeps (see logging_system_log.hpp);
//  - a crash-report slot (only when telemetry is on), filled later by crash reporting.
// Line layout: "2026-12-14T09:30:00.123456Z  INFO vistrel_db::pool: message name=value", UTC,
// coloured with terminal escape codes unless NO_COLOR is set to a non-empty value.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vistrel/engine/logging_files.hpp"
#include "vistrel/engine/logging_filter.hpp"
#include "vistrel/engine/logging_queue.hpp"
#include "vistrel/engine/logging_system_log.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine {

inline constexpr std::string_view kLoggingTarget = "vistrel_engine::logging";

// One formatted line, ending in "\n".
std::string format_log_line(std::chrono::system_clock::time_point time, const log::Record& record, bool colour);

// False when NO_COLOR is set to a non-empty value.
bool log_colours_enabled(const EnvReader& env);

// What crash reporting plugs into logging (installed by the crash-reporting set-up).
class CrashReportLayer {
 public:
  virtual ~CrashReportLayer() = default;
  virtual bool enabled(log::Level level, std::string_view target) const = 0;
  // The record's views are valid only during the call.
  virtual void on_event(const log::Record& record) = 0;
  virtual void flush() {}
};

// Puts `layer` into the crash-report slot of the running logging (nullptr empties it). False,
// and nothing installed, when logging is not running or was set up with telemetry disabled.
bool set_crash_report_layer(std::shared_ptr<CrashReportLayer> layer);

struct LoggingError {
  enum class Kind { create_folder, open_file, already_initialized };
  Kind kind;
  std::filesystem::path path;
  std::error_code code;
  std::string message;  // e.g. "failed to create log folder /x/y: Not a directory"
  std::string context;  // what was being done, when a caller adds it
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
std::string_view kind_name(LoggingError::Kind kind) noexcept;
static_assert(runtime::ComponentError<LoggingError>);

// Everything init_logging takes from the process; tests replace parts of it.
struct LoggingOptions {
  EnvReader env = system_env_reader();
  StderrWriter stderr_writer = system_stderr_writer();
  std::function<void(std::string_view line)> stdout_writer;  // empty: standard output
  // Unset: chosen by VISTREL_SYSTEM_LOG. Set to nullptr: no system-log layer.
  std::optional<std::shared_ptr<SystemLog>> system_log;
  LogClock clock = LogClock::system();
  std::uint64_t max_file_size = kMaxLogFileSize;
  std::uint64_t max_total_size = kMaxLogTotalSize;
  std::size_t queue_capacity = kLogQueueCapacity;
  LogFileRemover remove = system_log_file_remover();
  // Records logged through spdlog's default logger are forwarded into our logging.
  bool forward_spdlog = true;
};

namespace detail {
class EngineLogSink;
}

// Held by the command until the process ends. Releasing it writes out the lines still queued
// for the file, stops the writer thread and uninstalls the process-wide logging.
class LoggingGuard {
 public:
  LoggingGuard(LoggingGuard&& other) noexcept;
  LoggingGuard& operator=(LoggingGuard&& other) noexcept;
  LoggingGuard(const LoggingGuard&) = delete;
  LoggingGuard& operator=(const LoggingGuard&) = delete;
  ~LoggingGuard();

  void release();
  // Waits until the lines queued so far are in the file; flushes standard output.
  void flush();

  // The file the run started writing (nullopt when file logging is off).
  std::optional<std::filesystem::path> log_file() const;
  // The system-log backend in use (nullptr when off).
  std::shared_ptr<SystemLog> system_log() const;
  // The filter of the formatted layers.
  const LogFilter& filter() const;
  // Lines lost to a full file queue so far.
  std::uint64_t dropped_lines() const;

 private:
  friend std::expected<LoggingGuard, LoggingError> init_logging(const std::filesystem::path&, bool, bool, bool,
                                                                LoggingOptions);
  explicit LoggingGuard(std::shared_ptr<detail::EngineLogSink> sink);
  std::shared_ptr<detail::EngineLogSink> sink_;
};

// Installs the process-wide logging. `data_dir` holds the log files; `file_logging` false leaves
// them out. Fails when the folder cannot be created or the log file cannot be opened, or while
// another guard is live.
std::expected<LoggingGuard, LoggingError> init_logging(const std::filesystem::path& data_dir, bool debug,
                                                       bool telemetry_disabled, bool file_logging,
                                                       LoggingOptions options);
std::expected<LoggingGuard, LoggingError> init_logging(const std::filesystem::path& data_dir, bool debug,
                                                       bool telemetry_disabled, bool file_logging);

}  // namespace vistrel::engine
