#include "common.hpp"

#include <charconv>

#include <fmt/format.h>

namespace vistrel::engine::routes {

std::expected<std::int64_t, server::Response> path_i64(const server::Request& req, std::string_view name) {
  auto text = req.param(name).value_or("");
  std::int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc{} || p != end)
    return std::unexpected(server::Response::text(400, fmt::format("Invalid URL: Cannot parse `{}` to a `i64`", text)));
  return v;
}

}  // namespace vistrel::engine::routes
