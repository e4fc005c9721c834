#pragma once
// Which applications and windows may be recorded, which fields are sensitive, and text cuts.
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/a11y/recorder/config.hpp"

namespace vistrel::a11y::recorder {

inline constexpr std::string_view kPasswordFieldName = "[password field]";

bool is_app_allowed(const UiRecorderConfig& config, std::string_view app_name);
bool is_title_allowed(const UiRecorderConfig& config, std::string_view window_title);
bool is_window_allowed(const UiRecorderConfig& config, std::string_view app_name,
                       std::optional<std::string_view> window_title);

bool is_sensitive_field(bool check, std::string_view role_text, std::optional<std::string_view> name);

// A role that stands for a secure text entry: "AXSecureTextField" or containing "Password".
bool is_secure_role(std::string_view role_text);

// From the first "AX" to the first '"', ')' or '}'; "Unknown" without "AX".
std::string role_text(std::string_view role_value);

// At most `limit` bytes, cut on a character boundary with "..." appended when cut.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// Number of Unicode scalar values of UTF-8 text (invalid bytes count one each).
std::size_t count_scalars(std::string_view text);

}  // namespace vistrel::a11y::recorder
