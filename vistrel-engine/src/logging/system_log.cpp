#include <fmt/format.h>
#include <syslog.h>

#include "vistrel/engine/logging_system_log.hpp"

namespace vistrel::engine {

std::string system_log_text(const log::Record& r) {
  std::string text = fmt::format("{}: {}", r.target, r.message);
  for (const auto& f : r.fields) fmt::format_to(std::back_inserter(text), " {}={}", f.name, f.value);
  return text;
}

SyslogSystemLog::SyslogSystemLog() {
  // openlog keeps the pointer: the ident must outlive every syslog call.
  static const std::string ident(kSystemLogIdent);
  ::openlog(ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
}

SyslogSystemLog::~SyslogSystemLog() { ::closelog(); }

bool SyslogSystemLog::accepts(log::Level level) const { return level >= log::Level::info && level < log::Level::off; }

void SyslogSystemLog::write(const log::Record& r) {
  int priority = LOG_INFO;
  switch (r.level) {
    case log::Level::error:
      priority = LOG_ERR;
      break;
    case log::Level::warn:
      priority = LOG_WARNING;
      break;
    case log::Level::info:
      priority = LOG_INFO;
      break;
    case log::Level::debug:
    case log::Level::trace:
      priority = LOG_DEBUG;
      break;
    case log::Level::off:
      return;
  }
  const std::string text = fmt::format("[{}:{}] {}", kSystemLogSubsystem, kSystemLogCategory, system_log_text(r));
  ::syslog(priority, "%s", text.c_str());
}

void ScriptedSystemLog::write(const log::Record& r) {
  SystemLogEvent e{r.level,
                   std::string(kSystemLogSubsystem),
                   std::string(kSystemLogCategory),
                   std::string(r.target),
                   std::string(r.message),
                   {}};
  for (const auto& f : r.fields) e.fields.emplace_back(std::string(f.name), f.value);
  std::lock_guard lk(mu_);
  events_.push_back(std::move(e));
}

std::vector<SystemLogEvent> ScriptedSystemLog::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

void ScriptedSystemLog::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

SystemLogBackend system_log_backend_from_env(const EnvReader& env, const StderrWriter& err) {
  const auto value = env ? env(kSystemLogEnv) : std::nullopt;
  if (!value || value->empty() || *value == "syslog") return SystemLogBackend::syslog;
  if (*value == "off") return SystemLogBackend::off;
  if (*value == "scripted") return SystemLogBackend::scripted;
  if (err)
    err(fmt::format("warning: invalid {} value '{}': expected off, syslog or scripted\n", kSystemLogEnv, *value));
  return SystemLogBackend::syslog;
}

std::shared_ptr<SystemLog> make_system_log(SystemLogBackend backend) {
  switch (backend) {
    case SystemLogBackend::off:
      return nullptr;
    case SystemLogBackend::syslog:
      return std::make_shared<SyslogSystemLog>();
    case SystemLogBackend::scripted:
      return std::make_shared<ScriptedSystemLog>();
  }
  return nullptr;
}

}  // namespace vistrel::engine
