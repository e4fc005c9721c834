#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/engine/logging_files.hpp"
#include "vistrel/files/file_ops.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

std::error_code last_errno() { return {errno, std::system_category()}; }

// The machine's zone: TZ when it names a zone (as the C library would use it), else the
// system's, else UTC. nullptr only when no time-zone data can be read at all.
const date::time_zone* resolve_local_zone() {
  try {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name(tz);
      if (name.front() == ':') name.remove_prefix(1);
      try {
        return date::locate_zone(name);
      } catch (const std::exception&) {
      }
    }
    return date::current_zone();
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
  }
  return nullptr;
}

date::local_seconds to_local(system_clock::time_point t, const date::time_zone* zone) {
  const auto secs = date::floor<std::chrono::seconds>(t);
  if (zone == nullptr) return date::local_seconds{secs.time_since_epoch()};
  try {
    return zone->to_local(secs);
  } catch (const std::exception&) {
    return date::local_seconds{secs.time_since_epoch()};
  }
}

}  // namespace

system_clock::time_point LogTimestamp::time_point() const {
  return system_clock::time_point{
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds{secs} + std::chrono::nanoseconds{nanos})};
}

LogTimestamp LogTimestamp::from(system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return {secs.count(), static_cast<std::uint32_t>((ns - secs).count())};
}

const date::time_zone* locate_log_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

LogClock LogClock::system() {
  return LogClock{[] { return system_clock::now(); }, nullptr};
}

const date::time_zone* LogClock::local_zone() const {
  if (zone) return zone;
  static const date::time_zone* const machine = resolve_local_zone();
  return machine;
}

std::string log_date_at(system_clock::time_point t, const date::time_zone* zone) {
  const date::year_month_day ymd{date::floor<date::days>(to_local(t, zone))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string current_log_date(const LogClock& clock) { return log_date_at(clock.now(), clock.local_zone()); }
std::string current_log_date() { return current_log_date(LogClock::system()); }

LogTimestamp next_local_midnight(system_clock::time_point t, const date::time_zone* zone) {
  const auto midnight = date::floor<date::days>(to_local(t, zone)) + date::days{1};
  const date::local_seconds local{midnight};
  if (zone == nullptr) return LogTimestamp::from(system_clock::time_point{local.time_since_epoch()});
  try {
    const date::local_info info = zone->get_info(local);
    date::sys_seconds at;
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous:  // the earlier instant: still in the first period
        at = date::sys_seconds{local.time_since_epoch() - info.first.offset};
        break;
      case date::local_info::nonexistent:  // clocks skip midnight: the day starts at the jump
        at = info.first.end;
        break;
    }
    return LogTimestamp::from(at);
  } catch (const std::exception&) {
    // No zone data for this instant: fall back to one day after the current second, so
    // rotation keeps happening.
    return LogTimestamp::from(date::floor<std::chrono::seconds>(t) + std::chrono::hours{24});
  }
}

LogTimestamp next_log_rotation_time(const LogClock& clock) {
  return next_local_midnight(clock.now(), clock.local_zone());
}
LogTimestamp next_log_rotation_time() { return next_log_rotation_time(LogClock::system()); }

std::string format_log_file_name(std::string_view prefix, std::string_view suffix, std::string_view date,
                                 std::uint32_t index) {
  return fmt::format("{}.{}.{}.{}", prefix, date, index, suffix);
}

LogFd& LogFd::operator=(LogFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) files::file_ops().close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LogFd::~LogFd() {
  if (fd_ >= 0) files::file_ops().close(fd_);
}

std::expected<OpenedLogFile, std::error_code> open_log_file(const fs::path& folder, std::string_view prefix,
                                                            std::string_view suffix, std::string_view date,
                                                            std::uint32_t index) {
  const fs::path path = folder / format_log_file_name(prefix, suffix, date, index);
  // Close-on-exec so child processes never hold our log file.
  LogFd fd(files::file_ops().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_errno());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_errno());
  return OpenedLogFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

namespace {
// "<prefix>." at the start and ".<suffix>" at the end, without the two overlapping.
bool is_log_file_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() + 2 && name.starts_with(prefix) && name[prefix.size()] == '.' &&
         name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}
}  // namespace

std::expected<std::vector<LogFileEntry>, std::error_code> list_rotated_log_files(const fs::path& folder,
                                                                                 std::string_view prefix,
                                                                                 std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::vector<LogFileEntry> out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    std::string name = it->path().filename().string();
    if (!is_log_file_name(name, prefix, suffix)) continue;
    struct stat st {};
    // lstat: a symbolic link is not a log file of ours.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(LogFileEntry{
        it->path(), std::move(name),
        LogTimestamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)},
        static_cast<std::uint64_t>(st.st_size)});
  }
  if (ec) return std::unexpected(ec);
  return out;
}

LogFileRemover system_log_file_remover() {
  return [](const fs::path& p) -> std::error_code {
    if (files::file_ops().unlink(p.c_str()) != 0) return last_errno();
    return {};
  };
}

void enforce_log_retention(LogRetentionState& s, const LogFileRemover& remove) {
  if (s.running_total <= s.total_limit) return;
  const std::string current = format_log_file_name(s.prefix, s.suffix, s.date, s.index);
  auto listed = list_rotated_log_files(s.folder, s.prefix, s.suffix);
  if (!listed) return;
  std::vector<LogFileEntry>& files = *listed;
  std::erase_if(files, [&](const LogFileEntry& e) { return e.name == current; });
  if (files.empty()) {
    s.running_total = s.current_size;
    return;
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFileEntry& a, const LogFileEntry& b) { return a.modified < b.modified; });
  std::uint64_t total = s.current_size;
  for (const auto& f : files) total += f.size;
  for (const auto& f : files) {
    if (total <= s.total_limit) break;
    if (!remove(f.path)) total -= f.size;  // an undeletable file keeps counting
  }
  s.running_total = total;
}

std::uint32_t highest_log_index(const std::vector<LogFileEntry>& files, std::string_view prefix,
                                std::string_view suffix, std::string_view date) {
  const std::string head = fmt::format("{}.{}.", prefix, date);
  const std::string tail = fmt::format(".{}", suffix);
  std::uint32_t best = 0;
  for (const auto& f : files) {
    std::string_view name = f.name;
    if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) continue;
    std::string_view middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (middle.starts_with('+')) middle.remove_prefix(1);
    if (middle.empty() || middle.front() < '0' || middle.front() > '9') continue;
    std::uint32_t n = 0;
    const auto [end, err] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
    if (err != std::errc{} || end != middle.data() + middle.size()) continue;
    best = std::max(best, n);
  }
  return best;
}

namespace {
class LogWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vistrel.log_write"; }
  std::string message(int c) const override {
    switch (static_cast<LogWriteErrc>(c)) {
      case LogWriteErrc::write_zero:
        return "failed to write whole buffer";
    }
    return "log write error";
  }
};
}  // namespace

const std::error_category& log_write_category() {
  static const LogWriteCategory category;
  return category;
}

std::error_code make_error_code(LogWriteErrc e) { return {static_cast<int>(e), log_write_category()}; }

std::expected<RollingLogWriter, RollingLogWriter::OpenError> RollingLogWriter::open(RollingLogConfig config) {
  std::error_code ec;
  fs::create_directories(config.folder, ec);
  if (ec) return std::unexpected(OpenError{OpenStep::create_folder, config.folder, ec});

  RollingLogWriter w;
  w.config_ = std::move(config);
  const RollingLogConfig& c = w.config_;
  const auto now = c.clock.now();
  const auto* zone = c.clock.local_zone();
  w.date_ = log_date_at(now, zone);
  w.next_rotation_ = next_local_midnight(now, zone);

  if (auto listed = list_rotated_log_files(c.folder, c.prefix, c.suffix)) {
    for (const auto& f : *listed) w.running_total_ += f.size;
    w.index_ = highest_log_index(*listed, c.prefix, c.suffix, w.date_);
  }
  struct stat st {};
  const fs::path existing = w.current_path();
  if (::stat(existing.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= c.max_file_size &&
      w.index_ < UINT32_MAX)
    ++w.index_;

  auto opened = open_log_file(c.folder, c.prefix, c.suffix, w.date_, w.index_);
  if (!opened) return std::unexpected(OpenError{OpenStep::open_file, w.current_path(), opened.error()});
  w.fd_ = std::move(opened->fd);
  w.current_size_ = opened->size;
  return w;
}

std::string RollingLogWriter::current_file_name() const {
  return format_log_file_name(config_.prefix, config_.suffix, date_, index_);
}

fs::path RollingLogWriter::current_path() const { return config_.folder / current_file_name(); }

std::expected<void, std::error_code> RollingLogWriter::switch_to(std::uint32_t index) {
  VISTREL_TRY(auto opened, open_log_file(config_.folder, config_.prefix, config_.suffix, date_, index));
  fd_ = std::move(opened.fd);  // closes the previous file
  current_size_ = opened.size;
  apply_retention();
  return {};
}

void RollingLogWriter::apply_retention() {
  LogRetentionState s{config_.folder, config_.prefix, config_.suffix, date_,
                      index_,         current_size_,  running_total_, config_.max_total_size};
  enforce_log_retention(s, config_.remove);
  running_total_ = s.running_total;
}

std::expected<void, std::error_code> RollingLogWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto now = config_.clock.now();
    if (LogTimestamp::from(now) >= next_rotation_) {
      const auto* zone = config_.clock.local_zone();
      running_total_ += current_size_;
      date_ = log_date_at(now, zone);
      index_ = 0;
      next_rotation_ = next_local_midnight(now, zone);
      if (auto switched = switch_to(0); !switched) return switched;
    }
    if (current_size_ != 0 && current_size_ + bytes.size() > config_.max_file_size) {
      running_total_ += current_size_;
      ++index_;
      if (auto switched = switch_to(index_); !switched) return switched;
    }
    const ssize_t n = files::file_ops().write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_errno());
    }
    if (n == 0) return std::unexpected(make_error_code(LogWriteErrc::write_zero));
    current_size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vistrel::engine
