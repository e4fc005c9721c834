#include "vistrel/pipes/cron.hpp"

#include <date/tz.h>

namespace vistrel::pipes {

std::string_view kind_name(CronErrorKind kind) {
  switch (kind) {
    case CronErrorKind::fields: return "fields";
    case CronErrorKind::field: return "field";
  }
  return "unknown";
}

std::string CronError::to_string() const { return context.empty() ? message : context + ": " + message; }

std::expected<CronSchedule, CronError> parse_cron(std::string_view text) {
  return std::unexpected(CronError{CronErrorKind::fields, std::string(text), "not available in this build yet"});
}

std::optional<std::chrono::sys_seconds> next_after(const CronSchedule&, std::chrono::sys_seconds,
                                                  const date::time_zone*) {
  return std::nullopt;
}

const date::time_zone* local_time_zone() { return nullptr; }

}  // namespace vistrel::pipes
