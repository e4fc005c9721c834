#include "vistrel/pipes/run_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "vistrel/core/paths.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/pipes/execution_store.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::pipes {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool ends_with_word(std::string_view s, std::size_t end, std::string_view word) {
  return end >= word.size() && s.substr(end - word.size(), word.size()) == word;
}

// The line (trimmed) is an object that names a streaming delta in quotes.
bool is_delta_event(std::string_view t) {
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  constexpr std::string_view tail = "_delta\"";
  std::size_t at = 0;
  while ((at = t.find(tail, at)) != std::string_view::npos) {
    if (ends_with_word(t, at, "\"text") || ends_with_word(t, at, "\"thinking") || ends_with_word(t, at, "\"toolcall")) {
      return true;
    }
    at += tail.size();
  }
  return false;
}

PipeRunError io_error(std::string context, std::string message, int err) {
  return PipeRunError::make(PipeRunErrorKind::io, std::move(context), std::move(message),
                            std::error_code(err, std::generic_category()));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string filter_agent_output(std::string_view output) {
  if (output.empty() || output.front() != '{') return std::string(output);
  std::string out;
  out.reserve(output.size() / 2);
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(start, end - start);
    const std::string_view t = trim(line);
    if (!t.empty() && !is_delta_event(t)) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

std::optional<PipeErrorClass> classify_run_failure(std::string_view stderr_text, std::string_view filtered_output) {
  if (auto c = classify_pipe_error(stderr_text)) return c;
  return classify_pipe_error(filtered_output);
}

std::optional<fs::path> pi_session_dir(std::string_view working_folder) {
  auto home = core::home_dir();
  if (!home) return std::nullopt;
  std::size_t b = 0, e = working_folder.size();
  while (b < e && (working_folder[b] == '/' || working_folder[b] == '\\')) ++b;
  while (e > b && (working_folder[e - 1] == '/' || working_folder[e - 1] == '\\')) --e;
  std::string name(working_folder.substr(b, e - b));
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '-';
  }
  return *home / ".pi" / "agent" / "sessions" / ("--" + name + "--");
}

std::optional<std::string> find_latest_session_file(std::string_view working_folder) {
  const auto dir = pi_session_dir(working_folder);
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  for (const auto& entry : it) {
    if (entry.path().extension() != ".jsonl") continue;
    std::error_code tec;
    const auto t = entry.last_write_time(tec);
    if (tec) {
      // Without a time it ranks below every entry with one.
      if (!best_time) best = entry.path();
      continue;
    }
    if (!best_time || t >= *best_time) {
      best = entry.path();
      best_time = t;
    }
  }
  if (!best) return std::nullopt;
  return best->string();
}

PipeRunResult<void> clear_pi_session(const fs::path& pipe_folder) {
  const auto dir = pi_session_dir(pipe_folder.string());
  if (!dir) {
    return std::unexpected(
        PipeRunError::make(PipeRunErrorKind::io, "clear_pi_session", "could not determine Pi session directory"));
  }
  std::error_code ec;
  (void)fs::symlink_status(*dir, ec);
  if (ec) return {};
  fs::remove_all(*dir, ec);
  if (ec) {
    return std::unexpected(PipeRunError::make(PipeRunErrorKind::io, "clear_pi_session",
                                              fmt::format("deleting {}", dir->string()), ec));
  }
  log::info(kTarget, "deleted Pi sessions at {}", dir->string());
  return {};
}

PipeRunResult<fs::path> write_run_log(const fs::path& pipes_dir, std::string_view pipe_name, const PipeRunLog& log) {
  constexpr std::string_view op = "write_run_log";
  const fs::path folder = pipes_dir / std::string(pipe_name);
  const fs::path logs = folder / "logs";
  core::UniqueFd pipe_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pipe_fd) return std::unexpected(io_error(std::string(op), "opening " + folder.string(), errno));
  if (::mkdirat(pipe_fd.get(), "logs", 0755) < 0 && errno != EEXIST) {
    return std::unexpected(io_error(std::string(op), "creating " + logs.string(), errno));
  }
  core::UniqueFd logs_fd(::openat(pipe_fd.get(), "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!logs_fd) return std::unexpected(io_error(std::string(op), "opening " + logs.string(), errno));

  const auto secs = std::chrono::floor<std::chrono::seconds>(log.started_at);
  // UTC whatever the local zone.
  const std::string stem = date::format("%Y%m%d_%H%M%S", secs);
  const std::string text = pipe_run_log_pretty(log);
  for (unsigned n = 0;; ++n) {
    const std::string name = n == 0 ? stem + ".json" : fmt::format("{}_{}.json", stem, n);
    core::UniqueFd fd(::openat(logs_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      if (errno == EEXIST && n < 100000) continue;
      return std::unexpected(io_error(std::string(op), "writing " + (logs / name).string(), errno));
    }
    if (!write_all(fd.get(), text)) {
      const int err = errno;
      ::unlinkat(logs_fd.get(), name.c_str(), 0);
      return std::unexpected(io_error(std::string(op), "writing " + (logs / name).string(), err));
    }
    return logs / name;
  }
}

boost::asio::awaitable<void> push_recent_run_log(AsyncLocked<RecentRunLogs>& logs, PipeRunLog log) {
  log.stdout_text = cap_output_text(std::move(log.stdout_text), kMaxRecentRunLogTextBytes);
  log.stderr_text = cap_output_text(std::move(log.stderr_text), kMaxRecentRunLogTextBytes);
  auto guard = co_await logs.lock();
  auto& ring = (*guard)[log.pipe_name];
  ring.push_back(std::move(log));
  while (ring.size() > kMaxRecentRunLogs) ring.pop_front();
}

boost::asio::awaitable<void> push_recent_run_log(PipeManager& manager, PipeRunLog log) {
  co_await push_recent_run_log(*manager.recent_run_logs, std::move(log));
}

}  // namespace vistrel::pipes
