#include "vistrel/testing/log_capture.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace vistrel::testing {

std::shared_ptr<LogCapture> LogCapture::install(Options options) {
  auto capture = std::make_shared<LogCapture>(std::move(options));
  log::install(capture);
  return capture;
}

std::shared_ptr<LogCapture> LogCapture::install() { return install(Options{}); }

bool LogCapture::enabled(log::Level level, std::string_view target) const {
  return level >= options_.min_level && target.starts_with(options_.target_prefix);
}

void LogCapture::write(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lk(mu_);
  lines_.push_back({level, std::string(target), std::string(message), {}});
}

void LogCapture::write_record(const log::Record& record) {
  std::string fields;
  for (const log::Field& f : record.fields) fmt::format_to(std::back_inserter(fields), " {}={}", f.name, f.value);
  std::lock_guard lk(mu_);
  lines_.push_back({record.level, std::string(record.target), std::string(record.message), std::move(fields)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<LogCapture::Line> LogCapture::take() {
  std::lock_guard lk(mu_);
  return std::exchange(lines_, {});
}

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

std::vector<LogCapture::Line> LogCapture::find(std::string_view needle) const {
  std::vector<Line> out;
  for (auto& l : lines()) {
    if (l.text().find(needle) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

std::vector<LogCapture::Line> LogCapture::find(log::Level level, std::string_view needle) const {
  std::vector<Line> out;
  for (auto& l : find(needle)) {
    if (l.level == level) out.push_back(std::move(l));
  }
  return out;
}

std::size_t LogCapture::count_exact(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& l : lines()) n += l.message == message;
  return n;
}

bool LogCapture::has(log::Level level, std::string_view message) const {
  for (const auto& l : lines()) {
    if (l.level == level && l.message == message) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (auto& l : lines()) {
    if (l.target == target) out.push_back(l.text());
  }
  return out;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : lines())
    fmt::format_to(std::back_inserter(out), "{} {} {}\n", log::level_name(l.level), l.target, l.text());
  return out;
}

ScopedLogCapture::ScopedLogCapture(LogCapture::Options options)
    : previous_(log::installed()), capture_(std::make_shared<LogCapture>(std::move(options))) {
  log::install(capture_);
}

ScopedLogCapture::~ScopedLogCapture() { log::install(std::move(previous_)); }

}  // namespace vistrel::testing
