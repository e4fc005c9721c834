#pragma once
// Join links of online meetings in calendar texts: one normaliser (trimming and the host rule)
// and the two ways callers cut a free text into candidates.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vistrel::connect {

// The meeting hosts, each followed by "/", in the order they are tried (a build setting).
std::span<const std::string_view> meeting_hosts() noexcept;

// Trims Unicode white space, then quotes and angle brackets at both ends, then ")", "]", ",",
// "." and ";" at the end; a candidate whose lower-case form contains a meeting host is the link,
// as written when it starts with "http://" or "https://", else "https://" in front of it
// (its leading "/" removed). Anything else: nullopt.
std::optional<std::string> normalize_meeting_url(std::optional<std::string_view> candidate);

// The first link among the pieces of `text` cut at Unicode white space and at the characters
// " ' < > (the calendar readers' rule).
std::optional<std::string> find_meeting_url(std::optional<std::string_view> text);

// The first link among the words of `text` cut at Unicode white space only.
std::optional<std::string> detect_meeting_link(std::optional<std::string_view> text);

}  // namespace vistrel::connect
