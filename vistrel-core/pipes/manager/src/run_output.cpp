#include "vistrel/pipes/run_output.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Fixed-size loads: these run for every "_d" of the output, where a memcmp call costs more than
// the test.
[[gnu::always_inline]] inline bool eq4(const char* p, const char* w) {
  std::uint32_t a = 0, b = 0;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, w, 4);
  return a == b;
}
[[gnu::always_inline]] inline bool eq8(const char* p, const char* w) {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, w, 8);
  return a == b;
}

// Whether the "_" at `at` begins `_delta"` preceded by `"text`, `"thinking` or `"toolcall`.
[[gnu::always_inline]] inline bool delta_marker_at(std::string_view s, std::size_t at) {
  const char* p = s.data() + at;
  if (s.size() - at < 7 || !eq4(p, "_del") || !eq4(p + 3, "lta\"")) return false;
  return (at >= 5 && eq4(p - 5, "\"tex") && p[-1] == 't') || (at >= 9 && p[-1] == 'g' && eq8(p - 9, "\"thinkin")) ||
         (at >= 9 && p[-1] == 'l' && eq8(p - 9, "\"toolcal"));
}

// One line from `start`: where it ends (its "\n" or the end of the text) and whether it names a
// delta marker. A single scan looks for the line feed and for "_" followed by "d"; after a
// marker (in a delta event it comes early) only the line feed is searched, by memchr.
struct LineScan {
  std::size_t end = 0;
  bool marker = false;
};

LineScan finish_after_marker(std::string_view s, std::size_t from) {
  const auto e = s.find('\n', from);
  return {e == std::string_view::npos ? s.size() : e, true};
}

LineScan scan_line_scalar(std::string_view s, std::size_t i) {
  const char* data = s.data();
  for (; i < s.size(); ++i) {
    if (data[i] == '\n') return {i, false};
    if (data[i] == '_' && i + 1 < s.size() && data[i + 1] == 'd' && delta_marker_at(s, i)) {
      return finish_after_marker(s, i);
    }
  }
  return {s.size(), false};
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) LineScan scan_line_avx2(std::string_view s, std::size_t i) {
  const char* data = s.data();
  const std::size_t n = s.size();
  const __m256i nl = _mm256_set1_epi8('\n');
  const __m256i us = _mm256_set1_epi8('_');
  const __m256i d = _mm256_set1_epi8('d');
  for (; i + 33 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
    const __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi8(v, nl),
                                         _mm256_and_si256(_mm256_cmpeq_epi8(v, us), _mm256_cmpeq_epi8(next, d)));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (data[at] == '\n') return {at, false};
      if (delta_marker_at(s, at)) return finish_after_marker(s, at);
      mask &= mask - 1;
    }
  }
  return scan_line_scalar(s, i);
}
#endif

#if defined(__SSE2__)
LineScan scan_line_sse2(std::string_view s, std::size_t i) {
  const char* data = s.data();
  const std::size_t n = s.size();
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i us = _mm_set1_epi8('_');
  const __m128i d = _mm_set1_epi8('d');
  for (; i + 17 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const __m128i hits =
        _mm_or_si128(_mm_cmpeq_epi8(v, nl), _mm_and_si128(_mm_cmpeq_epi8(v, us), _mm_cmpeq_epi8(next, d)));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (data[at] == '\n') return {at, false};
      if (delta_marker_at(s, at)) return finish_after_marker(s, at);
      mask &= mask - 1;
    }
  }
  return scan_line_scalar(s, i);
}
#endif

using LineScanner = LineScan (*)(std::string_view, std::size_t);
LineScanner pick_line_scanner() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return scan_line_avx2;
#endif
#if defined(__SSE2__)
  return scan_line_sse2;
#else
  return scan_line_scalar;
#endif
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
  static const LineScanner scan = pick_line_scanner();
  std::string out;
  out.reserve(output.size() / 2);
  bool first = true;
  std::size_t start = 0;
  while (start <= output.size()) {
    const LineScan line_scan = scan(output, start);
    const std::string_view line = output.substr(start, line_scan.end - start);
    start = line_scan.end + 1;
    const std::string_view t = trim(line);
    if (t.empty() || (line_scan.marker && t.front() == '{' && t.back() == '}')) continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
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
    return std::unexpected(
        PipeRunError::make(PipeRunErrorKind::io, "clear_pi_session", fmt::format("deleting {}", dir->string()), ec));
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
    core::UniqueFd fd(
        ::openat(logs_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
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
