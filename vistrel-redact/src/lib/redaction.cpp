#include "vistrel/redact/redaction.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

namespace vistrel::redact {

namespace {

constexpr std::array<std::string_view, kRedactionCategoryCount> kPlaceholders = {
    "[PERSON]", "[EMAIL]",   "[PHONE]", "[ADDRESS]", "[URL]",    "[COMPANY]",  "[REPO]",
    "[HANDLE]", "[CHANNEL]", "[ID]",    "[DATE]",    "[SECRET]", "[SENSITIVE]"};
constexpr std::array<std::string_view, kRedactionCategoryCount> kNames = {
    "Person", "Email",   "Phone", "Address", "Url",    "Company",  "Repo",
    "Handle", "Channel", "Id",    "Date",    "Secret", "Sensitive"};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view placeholder(RedactionCategory category) {
  const auto i = static_cast<std::size_t>(category);
  return i < kPlaceholders.size() ? kPlaceholders[i] : kPlaceholders.back();
}

std::string_view category_name(RedactionCategory category) {
  const auto i = static_cast<std::size_t>(category);
  return i < kNames.size() ? kNames[i] : kNames.back();
}

std::optional<RedactionCategory> parse_redaction_category(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (iequals(name, kNames[i])) return static_cast<RedactionCategory>(i);
  return std::nullopt;
}

std::string RedactError::to_string() const {
  struct Show {
    std::string operator()(const Http& e) const { return "redactor http request failed: " + e.message; }
    std::string operator()(const HttpStatus& e) const {
      return fmt::format("redactor returned status {}: {}", e.code, e.body);
    }
    std::string operator()(const Runtime& e) const { return "redactor runtime error: " + e.message; }
    std::string operator()(const Unavailable& e) const { return "redactor unavailable: " + e.message; }
    std::string operator()(const Database& e) const { return "database error: " + e.message; }
    std::string operator()(const Unexpected& e) const { return "unexpected error: " + e.message; }
  };
  std::string text = std::visit(Show{}, kind);
  return context.empty() ? text : context + ": " + text;
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::string render_with_placeholders(std::string_view input, const std::vector<RedactionSpan>& spans) {
  std::vector<std::size_t> order(spans.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return spans[a].start < spans[b].start; });
  std::string out;
  out.reserve(input.size());
  std::size_t cursor = 0;
  for (std::size_t i : order) {
    const RedactionSpan& s = spans[i];
    if (s.start < cursor) continue;
    if (s.start > s.end || s.end > input.size() || !is_char_boundary(input, s.start) || !is_char_boundary(input, s.end))
      continue;
    out.append(input.substr(cursor, s.start - cursor));
    out.append(placeholder(s.category));
    cursor = s.end;
  }
  out.append(input.substr(cursor));
  return out;
}

boost::asio::awaitable<std::expected<RedactionOutput, RedactError>> PiiRedactor::redact(std::string text) {
  std::vector<std::string> batch;
  batch.push_back(std::move(text));
  auto result = co_await redact_batch(std::move(batch));
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (result->empty()) co_return std::unexpected(RedactError{RedactError::Unexpected{"empty batch result"}, {}});
  co_return std::move(result->back());
}

}  // namespace vistrel::redact
