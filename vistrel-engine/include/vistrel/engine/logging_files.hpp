#pragma once
// Log files in the data folder: "<prefix>.<date>.<n>.<suffix>", one series per local day,
// each file capped in size, all files together capped by deleting the oldest.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace date {
class time_zone;
}

namespace vistrel::engine {

inline constexpr std::string_view kLogFilePrefix = "vistrel";
inline constexpr std::string_view kLogFileSuffix = "log";
inline constexpr std::uint64_t kMaxLogFileSize = 52'428'800;    // 50 MiB
inline constexpr std::uint64_t kMaxLogTotalSize = 209'715'200;  // 200 MiB

// Seconds and nanoseconds since the epoch.
struct LogTimestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  auto operator<=>(const LogTimestamp&) const = default;
  std::chrono::system_clock::time_point time_point() const;
  static LogTimestamp from(std::chrono::system_clock::time_point t);
};

// The wall clock and time zone the log files follow; tests inject both.
struct LogClock {
  std::function<std::chrono::system_clock::time_point()> now;
  const date::time_zone* zone = nullptr;  // nullptr: the machine's local zone

  static LogClock system();
  const date::time_zone* local_zone() const;
};

// A zone of the system's time-zone data by name ("Europe/Berlin"); nullptr when unknown.
const date::time_zone* locate_log_zone(std::string_view name);

// Today's local date as "%Y-%m-%d".
std::string current_log_date();
std::string current_log_date(const LogClock& clock);
std::string log_date_at(std::chrono::system_clock::time_point t, const date::time_zone* zone);

// The next local midnight (tomorrow 00:00 local time). An ambiguous midnight takes the earlier
// instant; a midnight the clocks skip takes the instant the new day starts.
LogTimestamp next_log_rotation_time();
LogTimestamp next_log_rotation_time(const LogClock& clock);
LogTimestamp next_local_midnight(std::chrono::system_clock::time_point t, const date::time_zone* zone);

// "<prefix>.<date>.<index>.<suffix>"
std::string format_log_file_name(std::string_view prefix, std::string_view suffix, std::string_view date,
                                 std::uint32_t index);

// An owned file descriptor.
class LogFd {
 public:
  LogFd() = default;
  explicit LogFd(int fd) : fd_(fd) {}
  LogFd(LogFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LogFd& operator=(LogFd&& o) noexcept;
  LogFd(const LogFd&) = delete;
  LogFd& operator=(const LogFd&) = delete;
  ~LogFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct OpenedLogFile {
  LogFd fd;
  std::uint64_t size = 0;
};

// Opens the file for appending (created when missing, mode 0666 before the umask, never
// truncated) and reports its current length.
std::expected<OpenedLogFile, std::error_code> open_log_file(const std::filesystem::path& folder,
                                                            std::string_view prefix, std::string_view suffix,
                                                            std::string_view date, std::uint32_t index);

struct LogFileEntry {
  std::filesystem::path path;
  std::string name;
  LogTimestamp modified;
  std::uint64_t size = 0;
};

// Every regular file of `folder` named "<prefix>.*.<suffix>", in directory order. An unreadable
// folder is an error; entries whose metadata cannot be read are skipped.
std::expected<std::vector<LogFileEntry>, std::error_code> list_rotated_log_files(const std::filesystem::path& folder,
                                                                                 std::string_view prefix,
                                                                                 std::string_view suffix);

// Deletes a file; tests inject failures.
using LogFileRemover = std::function<std::error_code(const std::filesystem::path&)>;
LogFileRemover system_log_file_remover();

// What the retention rule reads and sets of the writer.
struct LogRetentionState {
  std::filesystem::path folder;
  std::string prefix;
  std::string suffix;
  std::string date;
  std::uint32_t index = 0;
  std::uint64_t current_size = 0;
  std::uint64_t running_total = 0;
  std::uint64_t total_limit = kMaxLogTotalSize;
};

// When the running total exceeds the limit: deletes the oldest log files other than the current
// one until the rest plus the current file fit; a file that cannot be deleted keeps counting.
// Sets the running total to what remains. A failed listing changes nothing. Never fails.
void enforce_log_retention(LogRetentionState& state, const LogFileRemover& remove = system_log_file_remover());

// The index a run continues with: the largest n of "<prefix>.<date>.<n>.<suffix>" among `files`
// (n a decimal u32, one leading "+" allowed; other names ignored), or 0.
std::uint32_t highest_log_index(const std::vector<LogFileEntry>& files, std::string_view prefix,
                                std::string_view suffix, std::string_view date);

struct RollingLogConfig {
  std::filesystem::path folder;
  std::string prefix = std::string(kLogFilePrefix);
  std::string suffix = std::string(kLogFileSuffix);
  std::uint64_t max_file_size = kMaxLogFileSize;
  std::uint64_t max_total_size = kMaxLogTotalSize;
  LogClock clock = LogClock::system();
  LogFileRemover remove = system_log_file_remover();
};

// Error texts of the writer's own failures.
enum class LogWriteErrc { write_zero = 1 };
const std::error_category& log_write_category();
std::error_code make_error_code(LogWriteErrc e);

// Writes whole records into the current file, moving to a new file at local midnight (index 0)
// or before a record would take a non-empty file past the size limit (index + 1). Only the
// logging writer thread touches it.
class RollingLogWriter {
 public:
  // Creates the folder, counts the existing log files, picks today's highest index (the next
  // one when that file is already full) and opens it.
  enum class OpenStep { create_folder, open_file };
  struct OpenError {
    OpenStep step;
    std::filesystem::path path;
    std::error_code code;
  };
  static std::expected<RollingLogWriter, OpenError> open(RollingLogConfig config);

  RollingLogWriter(RollingLogWriter&&) = default;
  RollingLogWriter& operator=(RollingLogWriter&&) = default;

  std::expected<void, std::error_code> write_all(std::string_view bytes);

  const std::string& date() const { return date_; }
  std::uint32_t index() const { return index_; }
  std::uint64_t current_size() const { return current_size_; }
  std::uint64_t running_total() const { return running_total_; }
  LogTimestamp next_rotation() const { return next_rotation_; }
  std::string current_file_name() const;
  std::filesystem::path current_path() const;

 private:
  RollingLogWriter() = default;
  std::expected<void, std::error_code> switch_to(std::uint32_t index);
  void apply_retention();

  RollingLogConfig config_;
  std::string date_;
  LogTimestamp next_rotation_;
  std::uint64_t current_size_ = 0;
  std::uint64_t running_total_ = 0;
  std::uint32_t index_ = 0;
  LogFd fd_;
};

}  // namespace vistrel::engine

template <>
struct std::is_error_code_enum<vistrel::engine::LogWriteErrc> : std::true_type {};
