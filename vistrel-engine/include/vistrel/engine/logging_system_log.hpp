#pragma once
// The platform's system log, which receives every log event under the engine's subsystem and
// category. Backends: syslog (journald reads it) on Linux, a scripted one that records events for
// tests, or none. VISTREL_SYSTEM_LOG=off|syslog|scripted picks one (default syslog).
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/engine/logging_filter.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine {

inline constexpr std::string_view kSystemLogSubsystem = "com.kovalo.quarnelo.recorder";
inline constexpr std::string_view kSystemLogCategory = "server";
inline constexpr std::string_view kSystemLogIdent = "vistrel-engine";
inline constexpr std::string_view kSystemLogEnv = "VISTREL_SYSTEM_LOG";

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // Levels the platform log keeps; the layer has no filter of its own beyond this.
  virtual bool accepts(log::Level level) const = 0;
  virtual void write(const log::Record& record) = 0;
};

// syslog(3) with ident "vistrel-engine", facility user; each message starts with
// "[com.kovalo.quarnelo.recorder:server]". It keeps info and above: debug and trace events
// would flood the journal (the unified log, too, does not store them by default).
class SyslogSystemLog final : public SystemLog {
 public:
  SyslogSystemLog();
  ~SyslogSystemLog() override;
  bool accepts(log::Level level) const override;
  void write(const log::Record& record) override;
};

// Records every event, for tests.
struct SystemLogEvent {
  log::Level level;
  std::string subsystem;
  std::string category;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class ScriptedSystemLog final : public SystemLog {
 public:
  bool accepts(log::Level) const override { return true; }
  void write(const log::Record& record) override;
  std::vector<SystemLogEvent> events() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<SystemLogEvent> events_;
};

enum class SystemLogBackend { off, syslog, scripted };

// VISTREL_SYSTEM_LOG: "off", "syslog" or "scripted" (unset or empty: syslog). Another value writes
// "warning: invalid VISTREL_SYSTEM_LOG value '{}': expected off, syslog or scripted\n" to
// standard error and keeps syslog.
SystemLogBackend system_log_backend_from_env(const EnvReader& env, const StderrWriter& err);
// nullptr for `off`.
std::shared_ptr<SystemLog> make_system_log(SystemLogBackend backend);

// The one-line message text a system log stores: "target: message name=value ...".
std::string system_log_text(const log::Record& record);

}  // namespace vistrel::engine
