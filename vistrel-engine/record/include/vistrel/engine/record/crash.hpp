#pragma once
// Crash reporting: which error reports may leave the machine (ignore list, home-path scrubbing),
// where they go (a sink: none, recording, or a JSON POST), and the panic hooks that write every
// crash of the process to standard error and "last-panic.log" whatever the telemetry setting.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/regex.hpp"
#include "vistrel/engine/logging.hpp"

namespace vistrel::engine::record {

// The seven patterns, compiled once; one that fails to compile is left out.
const std::vector<core::Regex>& crash_report_ignore_patterns();
bool is_crash_report_ignored(std::string_view text);

// Home folders become "~": "/Users/<name>", "C:\Users\<name>" (any case), "/home/<name>" and the
// value of HOME.
std::string scrub_user_paths(std::string_view text, const core::EnvReader& env = core::process_env_reader());

struct CrashReport {
  std::string level = "error";  // "error" or "fatal"
  std::string message;
  std::vector<std::string> exceptions;  // exception values
  std::string release;
  std::string server_name = "vistrel-cli";
};

// Drops ignored reports; scrubs the rest.
std::optional<CrashReport> crash_report_before_send(CrashReport report,
                                                    const core::EnvReader& env = core::process_env_reader());

class CrashReportSink {
 public:
  virtual ~CrashReportSink() = default;
  virtual void send(const CrashReport& report) = 0;
};

// Keeps what it is sent (tests).
class RecordingCrashSink final : public CrashReportSink {
 public:
  void send(const CrashReport& report) override;
  std::vector<CrashReport> reports() const;

 private:
  mutable std::mutex mu_;
  std::vector<CrashReport> reports_;
};

// The build's report address (empty by default: crash reporting is off).
std::string_view default_crash_dsn();

// None for an empty DSN; otherwise a sink that POSTs each report as JSON to the DSN's address,
// its user part sent as the "X-Report-Key" header, never in the address.
std::shared_ptr<CrashReportSink> crash_sink_for_dsn(std::string_view dsn,
                                                    std::shared_ptr<core::HttpClient> client = nullptr);

// "vistrel-engine@0.4.15" followed by SENTRY_RELEASE_NAME_APPEND.
std::string crash_release(const core::EnvReader& env = core::process_env_reader());

// Error log events as reports: filtered, then sent with probability `sample_rate`.
class CrashReportingLayer final : public CrashReportLayer {
 public:
  CrashReportingLayer(std::shared_ptr<CrashReportSink> sink, std::string release, double sample_rate = 0.1,
                      core::EnvReader env = core::process_env_reader());
  bool enabled(log::Level level, std::string_view target) const override;
  void on_event(const log::Record& record) override;

 private:
  std::shared_ptr<CrashReportSink> sink_;
  std::string release_;
  double sample_rate_;
  core::EnvReader env_;
};

// ---- panics ---------------------------------------------------------------------------------

// Moves "last-panic.log" to "last-panic.log.prev" (replacing it); errors are ignored.
void rotate_last_panic_log(const std::filesystem::path& data_dir);

// "" or "\n" and the telemetry identity pairs that are set ("vistrel_support_id=..." ...).
std::string panic_extra_text(const core::EnvReader& env = core::process_env_reader());

// "[{time}] PANIC on thread '{thread}' at {place}: {message}{extra}\n\nBacktrace:\n{backtrace}"
std::string format_panic_report(std::string_view time, std::string_view thread, std::string_view place,
                                std::string_view message, std::string_view extra, std::string_view backtrace);

// Installs the panic writer on the runtime's fatal-task hook, std::set_terminate and the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT; async-signal-safe, then re-raised). With a
// sink, each panic is also sent as a fatal report.
void install_panic_hooks(const std::filesystem::path& data_dir, std::string extra,
                         std::shared_ptr<CrashReportSink> sink, std::string release);

// Writes the panic report for `message` at `where` and ends the process (abort).
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace vistrel::engine::record
