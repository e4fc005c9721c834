#include "vistrel/pipes/record_filter.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace vistrel::pipes {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}
bool any_contained(const std::vector<std::string>& values, std::string_view text) {
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& v) { return text.find(v) != std::string_view::npos; });
}
bool contains(const std::vector<std::string>& values, std::string_view text) {
  return std::find(values.begin(), values.end(), text) != values.end();
}
}  // namespace

LocalTimeOfDay local_time_of(std::chrono::system_clock::time_point instant) {
  const std::time_t t = std::chrono::system_clock::to_time_t(instant);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {static_cast<unsigned>((tm.tm_wday + 6) % 7), static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min)};
}

PipeRecordFilter::PipeRecordFilter(const PipePermissions& record)
    : pipe_name_(record.pipe_name), time_range_(record.time_range), days_(record.days) {
  auto sort_rule = [&](const PermissionRule& rule, bool allow) {
    if (const auto* a = std::get_if<AppRule>(&rule)) (allow ? app_allow_ : app_deny_).push_back(a->value);
    if (const auto* w = std::get_if<WindowRule>(&rule)) (allow ? window_allow_ : window_deny_).push_back(w->value);
    if (const auto* c = std::get_if<ContentRule>(&rule)) (allow ? content_allow_ : content_deny_).push_back(c->value);
  };
  for (const auto& r : record.allow_rules) sort_rule(r, true);
  for (const auto& r : record.deny_rules) sort_rule(r, false);
  restricts_ = has_app_or_window_rules() || has_content_rules() || has_time_rules();
}

bool PipeRecordFilter::has_app_or_window_rules() const {
  return !app_allow_.empty() || !app_deny_.empty() || !window_allow_.empty() || !window_deny_.empty();
}

bool PipeRecordFilter::app_allowed(std::string_view app_name) const {
  if (app_allow_.empty() && app_deny_.empty()) return true;
  const std::string name = lower(app_name);
  if (any_contained(app_deny_, name)) return false;
  return app_allow_.empty() || any_contained(app_allow_, name);
}

bool PipeRecordFilter::window_allowed(std::string_view window_name) const {
  if (any_contained(window_deny_, window_name)) return false;
  return window_allow_.empty() || any_contained(window_allow_, window_name);
}

bool PipeRecordFilter::content_allowed(std::string_view content_type) const {
  if (contains(content_deny_, content_type)) return false;
  return content_allow_.empty() || contains(content_allow_, content_type);
}

bool PipeRecordFilter::time_allowed(const LocalTimeOfDay& t) const {
  if (days_ && !days_->contains(static_cast<std::uint8_t>(t.weekday))) return false;
  if (!time_range_) return true;
  const std::uint64_t now = t.hour * 60ull + t.minute;
  const std::uint64_t start = time_range_->start_hour * 60ull + time_range_->start_minute;
  const std::uint64_t end = time_range_->end_hour * 60ull + time_range_->end_minute;
  if (start <= end) return now >= start && now <= end;
  return now >= start || now <= end;
}

bool PipeRecordFilter::time_allowed(std::chrono::system_clock::time_point instant) const {
  if (!has_time_rules()) return true;
  return time_allowed(local_time_of(instant));
}

bool PipeRecordFilter::allows(std::optional<std::string_view> app_name, std::optional<std::string_view> window_name,
                              std::optional<std::chrono::system_clock::time_point> instant) const {
  if (!restricts_) return true;
  if (!app_allowed(app_name.value_or(""))) return false;
  if (!window_allowed(window_name.value_or(""))) return false;
  if (has_time_rules() && (!instant || !time_allowed(*instant))) return false;
  return true;
}

std::vector<std::string> PipeRecordFilter::allowed_content_types() const {
  std::vector<std::string> out;
  for (auto t : kKnownContentTypes) {
    if (content_allowed(t)) out.emplace_back(t);
  }
  return out;
}

std::string PipeRecordFilter::refusal_text() const {
  return fmt::format(
      "pipe \"{}\" may not read this record — configure `permissions` in pipe.md frontmatter to grant access",
      pipe_name_);
}

}  // namespace vistrel::pipes
