#include "vistrel/pipes/permissions.hpp"

#include <cstddef>

namespace vistrel::pipes {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string_view permission_rule_type(const PermissionRule& rule) noexcept {
  switch (rule.index()) {
    case 0:
      return "api";
    case 1:
      return "app";
    case 2:
      return "window";
    default:
      return "content";
  }
}

std::optional<ApiRule> split_method_path_rule(std::string_view text) {
  auto sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto method = trim(text.substr(0, sp));
  auto path = trim(text.substr(sp + 1));
  if (method.empty() || path.empty()) return std::nullopt;
  ApiRule rule;
  rule.method.reserve(method.size());
  for (char c : method) rule.method.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  rule.path = std::string(path);
  return rule;
}

bool path_pattern_matches(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0, t = 0, r = 0;
  std::optional<std::size_t> s;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      s = p;
      r = t;
      ++p;
    } else if (!s) {
      return false;
    } else {
      ++r;
      t = r;
      p = *s + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool api_rule_matches(const ApiRule& rule, std::string_view upper_method, std::string_view path) noexcept {
  return (rule.method == "*" || rule.method == upper_method) && path_pattern_matches(rule.path, path);
}

}  // namespace vistrel::pipes
