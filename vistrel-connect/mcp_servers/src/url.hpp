#pragma once
// URLs through libcurl's URL API: parsing, the parts the flows need, and rebuilt forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::connect::mcp_url {

struct Url {
  std::string scheme;  // lower case
  std::string host;
  std::string path;  // "/" when the URL has none
  std::optional<std::string> query;
};

// An absolute URL with a host, any scheme; the error is libcurl's text.
std::expected<Url, std::string> parse(std::string_view text);
// The URL with its path replaced and its query and fragment removed.
std::expected<std::string, std::string> with_path(std::string_view text, std::string_view path);
// The URL without user, password, query and fragment (the text unchanged when it does not parse
// is not returned: "<unparsable url>").
std::string for_log(std::string_view text);
// The URL with one more query parameter appended (`pair` already form-encoded as "k=v").
std::expected<std::string, std::string> append_query(std::string_view text, std::string_view pair);
// Loopback host names and addresses ("localhost", 127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

}  // namespace vistrel::connect::mcp_url
