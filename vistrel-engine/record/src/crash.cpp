#include "vistrel/engine/record/crash.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <random>
#include <thread>

#include <execinfo.h>
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/analytics/telemetry_context.hpp"
#include "vistrel/engine/entry.hpp"
#include "vistrel/runtime/task.hpp"

#ifndef VISTREL_CRASH_DSN
#define VISTREL_CRASH_DSN ""
#endif

namespace vistrel::engine::record {
namespace fs = std::filesystem;

const std::vector<core::Regex>& crash_report_ignore_patterns() {
  static const std::vector<core::Regex> patterns = [] {
    std::vector<core::Regex> out;
    for (std::string_view p :
         {"Screen recording permission denied", "no such table: main\\.speaker_embeddings", "database is locked",
          "you're likely already running vistrel instance", "Library not loaded.*libx265\\.",
          "Failed to load ayatana-appindicator3 or appindicator3 dynamic library",
          "deepgram transcription failed: Cannot resolve audio transcription server"}) {
      if (auto r = core::Regex::compile(p)) out.push_back(std::move(*r));
    }
    return out;
  }();
  return patterns;
}

bool is_crash_report_ignored(std::string_view text) {
  for (const auto& r : crash_report_ignore_patterns()) {
    auto m = r.is_match(text);
    // A search that cannot finish keeps the report out: unsure means not sent.
    if (!m || *m) return true;
  }
  return false;
}

std::string scrub_user_paths(std::string_view text, const core::EnvReader& env) {
  std::string out(text);
  auto apply = [&out](std::string_view pattern, bool caseless) {
    core::RegexOptions o;
    o.caseless = caseless;
    auto r = core::Regex::compile(pattern, o);
    if (!r) return;
    auto replaced = r->replace_all(out, "~");
    out = replaced ? std::move(*replaced) : std::string("~");  // fail closed
  };
  if (auto home = env("HOME"); home && home->size() > 1) {
    std::string h = *home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    apply(core::Regex::escape(h) + "(?=/|\\s|$|[\"'])", false);
  }
  apply("/Users/[^/\\s]+", false);
  apply("/home/[^/\\s]+", false);
  apply("C:\\\\Users\\\\[^\\\\\\s]+", true);
  return out;
}

std::optional<CrashReport> crash_report_before_send(CrashReport report, const core::EnvReader& env) {
  if (!report.message.empty() && is_crash_report_ignored(report.message)) return std::nullopt;
  for (const auto& e : report.exceptions)
    if (!e.empty() && is_crash_report_ignored(e)) return std::nullopt;
  report.message = scrub_user_paths(report.message, env);
  for (auto& e : report.exceptions) e = scrub_user_paths(e, env);
  return report;
}

void RecordingCrashSink::send(const CrashReport& report) {
  std::lock_guard lk(mu_);
  reports_.push_back(report);
}
std::vector<CrashReport> RecordingCrashSink::reports() const {
  std::lock_guard lk(mu_);
  return reports_;
}

std::string_view default_crash_dsn() { return VISTREL_CRASH_DSN; }

namespace {

class HttpCrashSink final : public CrashReportSink {
 public:
  HttpCrashSink(std::string url, std::string key, std::shared_ptr<core::HttpClient> client)
      : url_(std::move(url)), key_(std::move(key)), client_(core::client_or_default(std::move(client))) {}
  void send(const CrashReport& r) override {
    nlohmann::ordered_json body;
    body["level"] = r.level;
    body["message"] = r.message;
    body["exceptions"] = r.exceptions;
    body["release"] = r.release;
    body["server_name"] = r.server_name;
    core::HttpRequest req;
    req.method = "POST";
    req.url = url_;
    req.headers = {{"Content-Type", "application/json"}};
    if (!key_.empty()) req.headers.emplace_back("X-Report-Key", key_);
    req.body = core::to_json_text(body, core::JsonKeyOrder::as_stored);
    req.timeout = std::chrono::seconds(2);
    // Off the logging thread: a slow ingest must not hold up the code that logged. Past four
    // reports in flight, new ones are dropped.
    if (in_flight_->fetch_add(1) >= 4) {
      in_flight_->fetch_sub(1);
      return;
    }
    std::thread([client = client_, req = std::move(req), in_flight = in_flight_] {
      (void)client->send(req);  // a report that cannot be delivered is dropped
      in_flight->fetch_sub(1);
    }).detach();
  }

 private:
  std::string url_, key_;
  std::shared_ptr<core::HttpClient> client_;
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

std::shared_ptr<CrashReportSink> crash_sink_for_dsn(std::string_view dsn, std::shared_ptr<core::HttpClient> client) {
  if (dsn.empty()) return nullptr;
  std::string url(dsn), key;
  if (auto scheme = url.find("://"); scheme != std::string::npos) {
    const auto host_start = scheme + 3;
    const auto at = url.find('@', host_start);
    const auto slash = url.find('/', host_start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      key = url.substr(host_start, at - host_start);
      url.erase(host_start, at - host_start + 1);
    }
  }
  return std::make_shared<HttpCrashSink>(std::move(url), std::move(key), std::move(client));
}

std::string crash_release(const core::EnvReader& env) {
  return engine_version_string() + env("SENTRY_RELEASE_NAME_APPEND").value_or("");
}

namespace {
bool sampled(double rate) {
  if (rate >= 1.0) return true;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen) < rate;
}
}  // namespace

CrashReportingLayer::CrashReportingLayer(std::shared_ptr<CrashReportSink> sink, std::string release, double sample_rate,
                                         core::EnvReader env)
    : sink_(std::move(sink)), release_(std::move(release)), sample_rate_(sample_rate), env_(std::move(env)) {}

bool CrashReportingLayer::enabled(log::Level level, std::string_view) const {
  return sink_ && level >= log::Level::error;
}

void CrashReportingLayer::on_event(const log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  CrashReport r;
  r.message = std::string(record.message);
  r.release = release_;
  auto filtered = crash_report_before_send(std::move(r), env_);
  if (filtered && sampled(sample_rate_)) sink_->send(*filtered);
}

// ---- panics ---------------------------------------------------------------------------------

void rotate_last_panic_log(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::exists(data_dir / "last-panic.log", ec))
    fs::rename(data_dir / "last-panic.log", data_dir / "last-panic.log.prev", ec);
}

std::string panic_extra_text(const core::EnvReader& env) {
  std::string pairs;
  for (const auto& [key, value] : analytics::TelemetryContext::from_env(env).property_pairs()) {
    if (!pairs.empty()) pairs += ' ';
    pairs += fmt::format("{}={}", key, value);
  }
  return pairs.empty() ? std::string() : "\n" + pairs;
}

std::string format_panic_report(std::string_view time, std::string_view thread, std::string_view place,
                                std::string_view message, std::string_view extra, std::string_view backtrace) {
  return fmt::format("[{}] PANIC on thread '{}' at {}: {}{}\n\nBacktrace:\n{}", time, thread, place, message, extra,
                     backtrace);
}

namespace {

// Fixed at install time so the signal handler needs no allocation.
struct PanicState {
  char log_path[4096] = {};
  char data_dir[4096] = {};
  char extra[2048] = {};
  char main_name[17] = {};
  long utc_offset = 0;  // seconds east of UTC
  std::shared_ptr<CrashReportSink> sink;
  std::string release;
  double sample_rate = 0.1;
};
PanicState g_state;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_in_panic{false};

void copy_into(char* dst, std::size_t cap, std::string_view src) {
  const auto n = std::min(cap - 1, src.size());
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

std::string thread_name() {
  if (::gettid() == ::getpid()) return "main";
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || name[0] == '\0' || std::strcmp(name, g_state.main_name) == 0)
    return "<unnamed>";
  return name;
}

std::string local_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:03}", tm, ms);
}

std::string backtrace_text() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  if (char** names = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) out += fmt::format("  {}: {}\n", i, names[i]);
    std::free(names);
  }
  return out;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const auto w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

int open_panic_log() {
  ::mkdir(g_state.data_dir, 0777);
  return ::open(g_state.log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// The whole panic path outside signal handlers.
void write_panic(std::string_view message, std::string_view place) {
  const std::string thread = thread_name();
  std::string line = fmt::format("PANIC: {}: {}\n", place, message);
  write_all(2, line.data(), line.size());
  const std::string report =
      format_panic_report(local_time_text(), thread, place, message, g_state.extra, backtrace_text()) + "\n";
  write_all(2, report.data(), report.size());
  if (g_installed) {
    const int fd = open_panic_log();
    if (fd >= 0) {
      write_all(fd, report.data(), report.size());
      ::fsync(fd);
      ::close(fd);
    }
  }
  if (g_state.sink && sampled(g_state.sample_rate)) {
    CrashReport r;
    r.level = "fatal";
    r.message = fmt::format("panic on thread '{}' at {}: {}", thread, place, message);
    r.release = g_state.release;
    if (auto filtered = crash_report_before_send(std::move(r))) g_state.sink->send(*filtered);
  }
}

// ---- async-signal-safe formatting ----

struct SafeBuf {
  char data[8192];
  std::size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof data) data[len++] = *s++;
  }
  void put_num(unsigned long v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    while (n < width) tmp[n++] = '0';
    while (n > 0 && len < sizeof data) data[len++] = tmp[--n];
  }
};

void put_local_time(SafeBuf& b) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long secs = ts.tv_sec + g_state.utc_offset;
  long days = secs / 86400;
  long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date.
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long doe = days - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  b.put_num(static_cast<unsigned long>(y), 4);
  b.put("-");
  b.put_num(static_cast<unsigned long>(m), 2);
  b.put("-");
  b.put_num(static_cast<unsigned long>(d), 2);
  b.put(" ");
  b.put_num(static_cast<unsigned long>(rem / 3600), 2);
  b.put(":");
  b.put_num(static_cast<unsigned long>(rem / 60 % 60), 2);
  b.put(":");
  b.put_num(static_cast<unsigned long>(rem % 60), 2);
  b.put(".");
  b.put_num(static_cast<unsigned long>(ts.tv_nsec / 1'000'000), 3);
}

void on_fatal_signal(int sig) {
  if (!g_in_panic.exchange(true)) {
    const char* name = sig == SIGSEGV  ? "SIGSEGV"
                       : sig == SIGBUS ? "SIGBUS"
                       : sig == SIGFPE ? "SIGFPE"
                       : sig == SIGILL ? "SIGILL"
                                       : "SIGABRT";
    SafeBuf b;
    b.put("[");
    put_local_time(b);
    b.put("] PANIC on thread '");
    char tname[17] = {};
    if (::syscall(SYS_gettid) == ::getpid()) {
      b.put("main");
    } else if (::prctl(PR_GET_NAME, tname) == 0 && tname[0] && std::strcmp(tname, g_state.main_name) != 0) {
      b.put(tname);
    } else {
      b.put("<unnamed>");
    }
    b.put("' at <signal>:0:0: fatal signal ");
    b.put(name);
    b.put(g_state.extra);
    b.put("\n\nBacktrace:\n");
    write_all(2, b.data, b.len);
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, n, 2);
    write_all(2, "\n", 1);
    const int fd = open_panic_log();
    if (fd >= 0) {
      write_all(fd, b.data, b.len);
      ::backtrace_symbols_fd(frames, n, fd);
      write_all(fd, "\n", 1);
      ::fsync(fd);
      ::close(fd);
    }
  }
  // Default action (core dump, exit status) as if nothing had been installed.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string place_text(const std::source_location& w) {
  return fmt::format("{}:{}:{}", w.file_name(), w.line(), w.column());
}

}  // namespace

void install_panic_hooks(const fs::path& data_dir, std::string extra, std::shared_ptr<CrashReportSink> sink,
                         std::string release) {
  copy_into(g_state.data_dir, sizeof g_state.data_dir, data_dir.string());
  copy_into(g_state.log_path, sizeof g_state.log_path, (data_dir / "last-panic.log").string());
  copy_into(g_state.extra, sizeof g_state.extra, extra);
  ::prctl(PR_GET_NAME, g_state.main_name);
  {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    g_state.utc_offset = tm.tm_gmtoff;
  }
  g_state.sink = std::move(sink);
  g_state.release = std::move(release);
  {
    // The first backtrace() loads the unwinder; do it now rather than inside a signal handler.
    void* frames[4];
    (void)::backtrace(frames, 4);
  }
  g_installed = true;

  runtime::set_fatal_task_hook([](const runtime::TaskFailure& f) {
    write_panic(f.message.empty() ? "unknown panic payload" : f.message, fmt::format("task '{}'", f.name));
  });
  std::set_terminate([] {
    std::string message = "unknown panic payload";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
    }
    g_in_panic = true;
    write_panic(message, "<terminate>:0:0");
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  });
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  if (::sigaltstack(&ss, nullptr) == 0) sa.sa_flags |= SA_ONSTACK;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &sa, nullptr);
}

void panic(std::string_view message, std::source_location where) {
  g_in_panic = true;
  write_panic(message.empty() ? "unknown panic payload" : message, place_text(where));
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace vistrel::engine::record
