#pragma once
// The guard of POST /raw_sql: the text check, and the limits its dedicated read-only connection
// runs under (one statement, an authorizer, a deadline and a row cap).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::engine::routes::content {

inline constexpr std::uint64_t MAX_LIMIT = 10000;
inline constexpr std::chrono::milliseconds kRawSqlDefaultDeadline{30'000};

// The refusal message of the text check, or nothing when the text passes.
std::optional<std::string> check_raw_sql(std::string_view query);

// How long one query may run before it is interrupted (tests shorten it). Process-wide.
void set_raw_sql_deadline(std::chrono::milliseconds deadline);
std::chrono::milliseconds raw_sql_deadline();

}  // namespace vistrel::engine::routes::content
