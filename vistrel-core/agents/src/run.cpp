#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "vistrel/agents/config.hpp"
#include "vistrel/agents/executor.hpp"
#include "vistrel/agents/files.hpp"
#include "vistrel/agents/run_support.hpp"
#include "vistrel/agents/sandbox.hpp"
#include "vistrel/core/cloud_api.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/task.hpp"

extern char** environ;

namespace vistrel::agents {

namespace {

constexpr std::string_view kTarget = "vistrel_core::agents";
constexpr int kMaxRateLimitRetries = 3;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> nonempty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// The longest run of ASCII digits at `pos`, as an unsigned 64-bit number.
std::optional<std::uint64_t> digits_at(std::string_view s, std::size_t pos) {
  std::size_t end = pos;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == pos) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data() + pos, s.data() + end, v);
  if (ec != std::errc() || p != s.data() + end) return std::nullopt;
  return v;
}

AgentError io_error(std::string context, const core::ProcessError& e) {
  return {AgentErrorKind::io, std::move(context), e.to_string()};
}

}  // namespace

// ---- command line and environment ----

std::vector<std::string> pi_arguments(const PiArgvInput& in) {
  std::vector<std::string> a;
  if (in.streaming) {
    a.emplace_back("--mode");
    a.emplace_back("json");
  }
  a.emplace_back(in.continue_session ? "--continue" : "--no-session");
  a.emplace_back("--provider");
  a.push_back(in.provider);
  a.emplace_back("--model");
  a.push_back(in.model);
  if (in.streaming && in.system_prompt) {
    a.emplace_back("--append-system-prompt");
    a.push_back(*in.system_prompt);
  }
  a.emplace_back("-p");
  a.push_back(in.prompt);
  return a;
}

bool allowed_inherited_variable(std::string_view name) {
  static constexpr std::string_view exact[] = {"PATH",        "HOME",     "USER",      "LOGNAME",    "SHELL",
                                               "LANG",        "TERM",     "TZ",        "TMPDIR",     "http_proxy",
                                               "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                               "NO_PROXY",    "ALL_PROXY"};
  if (std::find(std::begin(exact), std::end(exact), name) != std::end(exact)) return true;
  return name.starts_with("LC_") || name.starts_with("SSL_CERT_");
}

core::Environment pi_environment(const PiEnvInput& in) {
  auto env = core::Environment::empty();
  if (environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      const auto name = entry.substr(0, eq);
      if (allowed_inherited_variable(name)) env.set(std::string(name), std::string(entry.substr(eq + 1)));
    }
  }
  const auto token = nonempty(in.user_token);
  if (token) env.set("VISTREL_API_KEY", *token);
  if (const auto key = nonempty(in.provider_api_key)) {
    const std::string& p = in.provider;
    if (p == "openai" || p == "openai-byok") env.set("OPENAI_API_KEY", *key);
    if (p == "custom") env.set("CUSTOM_API_KEY", *key);
    if (p == "google") env.set("GOOGLE_API_KEY", *key);
    if (p == "anthropic" || p == "anthropic-byok") env.set("ANTHROPIC_API_KEY", *key);
    if (p == "openai-chatgpt") env.set("OPENAI_CHATGPT_TOKEN", *key);
    if (p == "vistrel" && !token) env.set("VISTREL_API_KEY", *key);
  }
  // The pipe's own token, never the engine's key: the API layers restrict what it may do.
  if (const auto pipe = nonempty(in.pipe_token)) {
    env.set("VISTREL_LOCAL_API_KEY", *pipe);
    env.set("VISTREL_API_AUTH_KEY", *pipe);
  }
  env.set("VISTREL_PORT", std::to_string(in.api_port));
  if (in.cloud_api_base) env.set("VISTREL_API_BASE_URL", *in.cloud_api_base);
  if (in.privacy_filter) env.set("VISTREL_FILTER_PII", "1");
  if (in.session_id) env.set("VISTREL_SESSION_ID", *in.session_id);
  if (in.bash_env) env.set("BASH_ENV", *in.bash_env);
  if (in.tmp_dir) env.set("TMPDIR", *in.tmp_dir);
  if (in.cache_dir) env.set("XDG_CACHE_HOME", *in.cache_dir);
  return env;
}

// ---- retries and status lines ----

bool is_rate_limited(std::string_view stderr_text) {
  const auto l = lower(stderr_text);
  for (std::string_view m : {"429", "rate limit", "rate_limit", "requests per minute", "too many requests"}) {
    if (l.find(m) != std::string::npos) return true;
  }
  return l.find("\"reset_in\"") != std::string::npos;
}

std::uint64_t rate_limit_wait_secs(std::string_view s) {
  std::optional<std::uint64_t> found;
  constexpr std::string_view key = "\"reset_in\"";
  if (const auto k = s.find(key); k != std::string_view::npos) {
    std::size_t pos = k + key.size();
    // White space in the Unicode sense or ":"; the non-ASCII spaces arrive as UTF-8 sequences.
    for (;;) {
      if (pos >= s.size()) break;
      const unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == ':' || c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        ++pos;
        continue;
      }
      std::size_t bad = 0;
      const auto len = core::utf8_sequence_length(s, pos, bad);
      if (len > 1 && !bad) {
        const auto seq = s.substr(pos, len);
        static constexpr std::string_view spaces[] = {
            "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
            "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
        if (std::find(std::begin(spaces), std::end(spaces), seq) != std::end(spaces)) {
          pos += len;
          continue;
        }
      }
      break;
    }
    found = digits_at(s, pos);
  }
  if (!found) {
    const auto l = lower(s);
    if (const auto w = l.find("wait "); w != std::string::npos) found = digits_at(l, w + 5);
  }
  if (!found) return 10;
  return std::clamp<std::uint64_t>(*found, 1, 60);
}

std::string model_fallback_status_line(std::string_view requested, std::string_view used) {
  std::string out = R"({"type":"status","kind":"model_fallback","requested":)";
  core::json_append_string(out, requested);
  out += R"(,"used":)";
  core::json_append_string(out, used);
  out += '}';
  return out;
}

std::string rate_limit_status_line(std::uint64_t wait_secs, int attempt) {
  return fmt::format(R"({{"type":"status","kind":"rate_limit_retry","wait_secs":{},"attempt":{},"max_attempts":{}}})",
                     wait_secs, attempt, kMaxRateLimitRetries);
}

namespace {
// "R" is rare in the agent's lines: memchr for it runs several times faster than a substring
// search, and most lines hold none.
bool mentions_stop_reason(std::string_view line) {
  constexpr std::string_view key = "stopReason";
  constexpr std::size_t r_at = 4;
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  for (const char* p = begin + std::min(r_at, line.size()); p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, 'R', static_cast<std::size_t>(end - p)));
    if (!p) return false;
    const char* at = p - r_at;
    if (static_cast<std::size_t>(end - at) >= key.size() && std::memcmp(at, key.data(), key.size()) == 0) return true;
  }
  return false;
}
}  // namespace

std::optional<std::string> llm_error_of_line(std::string_view line) {
  // The agent writes its lines with JSON.stringify, which never escapes key letters: a line
  // without the key cannot be an error report, and most lines are skipped unparsed.
  if (!mentions_stop_reason(line)) return std::nullopt;
  auto doc = core::parse_json(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto m = doc->find("message");
  if (m == doc->end() || !m->is_object()) return std::nullopt;
  const auto role = m->find("role");
  const auto stop = m->find("stopReason");
  if (role == m->end() || *role != "assistant" || stop == m->end() || *stop != "error") return std::nullopt;
  const auto text = m->find("errorMessage");
  if (text == m->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// ---- process groups ----

void kill_process_group(std::uint32_t pid) {
  if (pid <= 1 || static_cast<pid_t>(pid) <= 1 || static_cast<pid_t>(pid) == ::getpgrp()) {
    log::warn(kTarget, "refusing to signal process group {}", pid);
    return;
  }
  const auto group = -static_cast<pid_t>(pid);
  ::kill(group, SIGTERM);
  std::thread([pid, group] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (::kill(group, 0) != 0) return;
    log::warn(kTarget, "process group {} did not exit after SIGTERM, sending SIGKILL", pid);
    ::kill(group, SIGKILL);
  }).detach();
}

// ---- the executor ----

struct PiExecutor::RunControl {
  std::mutex mutex;
  std::uint32_t live_pid = 0;       // started and not yet reaped: its group may be signalled
  std::vector<std::uint32_t> pids;  // every attempt of the run
  bool stopped = false;
  runtime::Notify wake;
};

struct PiExecutor::Runs {
  std::mutex mutex;
  std::vector<std::weak_ptr<RunControl>> live;

  std::shared_ptr<RunControl> add() {
    auto c = std::make_shared<RunControl>();
    std::lock_guard lk(mutex);
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(c);
    return c;
  }
};

PiExecutor::PiExecutor(std::optional<std::string> user_token, PiExecutorOptions options)
    : options_(std::move(options)),
      token_(std::make_shared<TokenCell>(std::move(user_token))),
      runs_(std::make_shared<Runs>()) {
  if (options_.api_url.empty()) options_.api_url = core::resolve_api_base_url() + "/v1";
}

std::shared_ptr<PiExecutor> pi_executor_new(std::optional<std::string> user_token, PiExecutorOptions options) {
  return std::make_shared<PiExecutor>(std::move(user_token), std::move(options));
}

std::optional<std::string> PiExecutor::user_token() const { return nonempty(token_->get()); }

bool PiExecutor::is_available() const { return locate_pi(options_.location).has_value(); }

boost::asio::awaitable<std::expected<void, AgentError>> PiExecutor::ensure_installed() const {
  co_return verify_pi_install(options_.location);
}

void PiExecutor::kill(std::uint32_t pid) const {
  {
    std::lock_guard lk(runs_->mutex);
    for (const auto& w : runs_->live) {
      auto c = w.lock();
      if (!c) continue;
      std::unique_lock ck(c->mutex);
      if (std::find(c->pids.begin(), c->pids.end(), pid) == c->pids.end()) continue;
      c->stopped = true;
      // A reaped attempt's id may belong to someone else by now: only a live one is signalled.
      const bool live = c->live_pid == pid;
      ck.unlock();
      c->wake.notify_one();
      if (live) kill_process_group(pid);
      return;
    }
  }
  kill_process_group(pid);
}

boost::asio::awaitable<void> agent_install_task(std::shared_ptr<const AgentExecutor> executor) {
  auto r = co_await executor->ensure_installed();
  if (!r) log::warn(kTarget, "pi agent install failed: {}", r.error().to_string());
}

namespace {

struct Attempt {
  core::Command command;
  std::optional<WriteConfinement> confinement;
  PidCell cell;
  std::shared_ptr<PiExecutor::RunControl> control;
  std::optional<LineSender> lines;
};

// Whether every byte is below 0x80, 32 bytes a step (the compiler widens the loop).
bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, s.data() + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  }
  return true;
}

bool valid_utf8(std::string_view s) { return is_ascii(s) || core::is_valid_utf8(s); }

// A collected output is read in place into room reserved up front: only the pages written count
// against memory, and a large output is neither copied nor faulted in again at each doubling
// (on a virtual machine each fresh page is dear). glibc gives a block this large a mapping of
// its own, so the huge-page advice past the first few MiB touches nothing it shares; a small
// output stays in small pages.
constexpr std::size_t kOutputReserve = 64u << 20;
constexpr std::size_t kSmallPagesFirst = 4u << 20;
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kReadSize = 1u << 20;

void reserve_output(std::string& out) {
  try {
    out.reserve(kOutputReserve);
  } catch (const std::bad_alloc&) {
    return;  // no room to spare (a strict overcommit limit): the text grows as it comes
  }
  const auto base = reinterpret_cast<std::uintptr_t>(out.data());
  const auto from = (base + kSmallPagesFirst + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
  const auto to = (base + out.capacity()) & ~std::uintptr_t(kHugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// One read appended to `out`; the read's result (errno set when negative).
ssize_t read_appending(int fd, std::string& out) {
  ssize_t got = 0;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + kReadSize, [&](char* p, std::size_t) {
    got = ::read(fd, p + old, kReadSize);
    return old + static_cast<std::size_t>(got > 0 ? got : 0);
  });
  return got;
}

// A reserved output that stayed small gives its room back.
void fit_small(std::string& out) {
  if (out.size() < kSmallPagesFirst) out.shrink_to_fit();
}

// Standard output is read straight into the collected text: each complete line is checked
// there and passed on, so its bytes are copied only into the line sent. A line that is not
// valid UTF-8 is written anew in its replaced form.
struct LineSplitter {
  std::string collected;         // complete lines, each with its line feed, then the unfinished one
  std::size_t line_start = 0;    // where the unfinished line begins
  std::size_t scan_from = 0;     // no line feed of the unfinished line lies before this
  bool unfinished_ascii = true;  // the unfinished line so far
  std::optional<std::string> llm_error;
  std::optional<LineSender>* lines = nullptr;

  std::vector<std::string> batch;  // the lines of one read, handed over together

  // `raw` lies inside `collected`.
  void take_line(std::string_view raw) {
    if (!llm_error) llm_error = llm_error_of_line(raw);
    if (*lines) batch.emplace_back(raw);
  }
  void flush() {
    if (*lines && !batch.empty()) (void)(*lines)->send_many(batch);
    batch.clear();
  }
  // After a read appended to `collected`.
  void received() {
    const std::string_view all = collected;
    // Mostly ASCII: one check over the new bytes spares the check of each line.
    const std::size_t fresh = scan_from;
    const bool fresh_ascii = is_ascii(all.substr(fresh));
    for (;;) {
      const auto nl = all.find('\n', scan_from);
      if (nl == std::string_view::npos) break;
      const auto raw = all.substr(line_start, nl - line_start);
      const bool ascii = fresh_ascii && (line_start >= fresh || unfinished_ascii);
      if (!ascii && !core::is_valid_utf8(raw)) {
        // The rest of this read goes the copying way, each line replaced as needed.
        std::string rest(all.substr(line_start));
        collected.resize(line_start);
        append_copied(rest);
        flush();
        return;
      }
      take_line(raw);
      line_start = scan_from = nl + 1;
    }
    unfinished_ascii = fresh_ascii && (line_start >= fresh || unfinished_ascii);
    scan_from = collected.size();
    flush();
  }
  // Appends `chunk` (which starts a line) line by line; its unfinished end stays unfinished.
  void append_copied(std::string_view chunk) {
    std::size_t start = 0;
    for (;;) {
      const auto nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      const auto raw = chunk.substr(start, nl - start);
      const auto at = collected.size();
      if (valid_utf8(raw)) {
        collected.append(raw);
      } else {
        collected.append(core::utf8_lossy(raw));
      }
      const auto len = collected.size() - at;
      collected.push_back('\n');
      take_line(std::string_view(collected).substr(at, len));
      start = nl + 1;
    }
    line_start = collected.size();
    collected.append(chunk.substr(start));
    scan_from = collected.size();
    unfinished_ascii = is_ascii(chunk.substr(start));
  }
  void finish() {
    if (line_start < collected.size()) {
      std::string rest(std::string_view(collected).substr(line_start));
      rest.push_back('\n');
      collected.resize(line_start);
      append_copied(rest);
    }
    flush();
    fit_small(collected);
  }
};

// One agent process from start to reaping, on the blocking pool. Both pipes are drained together,
// so a child that writes much to either never stalls.
std::expected<AgentOutput, AgentError> run_attempt(Attempt& a) {
  std::expected<core::Child, core::ProcessError> started =
      a.confinement ? spawn_confined(a.command, *a.confinement) : core::spawn(a.command);
  if (!started) return std::unexpected(AgentError{AgentErrorKind::spawn, "starting pi", started.error().to_string()});
  core::Child child = std::move(*started);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  bool stop_now = false;
  {
    std::lock_guard lk(a.control->mutex);
    a.control->live_pid = pid;
    a.control->pids.push_back(pid);
    stop_now = a.control->stopped;
  }
  if (a.cell) a.cell->store(pid);
  if (stop_now) kill_process_group(pid);

  auto out_fd = child.take_stdout();
  auto err_fd = child.take_stderr();
  if (!out_fd) return std::unexpected(AgentError{AgentErrorKind::io, {}, "failed to capture pi stdout"});

  LineSplitter splitter;
  splitter.lines = &a.lines;
  std::string err_bytes;
  std::string out_bytes;  // plain runs: decoded once at the end
  const bool streaming = a.lines.has_value();
  reserve_output(streaming ? splitter.collected : out_bytes);
  // A larger pipe lets a chatty agent write on while a burst is handed over (the kernel may
  // refuse the size; the default then stays).
  ::fcntl(out_fd.get(), F_SETPIPE_SZ, 1 << 20);
  std::optional<AgentError> read_error;
  while (out_fd || err_fd) {
    pollfd fds[2];
    int n = 0;
    int out_slot = -1;
    int err_slot = -1;
    if (out_fd) {
      out_slot = n;
      fds[n++] = {out_fd.get(), POLLIN, 0};
    }
    if (err_fd) {
      err_slot = n;
      fds[n++] = {err_fd.get(), POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      read_error = AgentError{AgentErrorKind::io, "reading pi output", std::strerror(errno)};
      break;
    }
    const auto drain = [&](int slot, core::UniqueFd& fd, bool is_out) {
      if (slot < 0 || fds[slot].revents == 0) return;
      std::string& into = !is_out ? err_bytes : streaming ? splitter.collected : out_bytes;
      const ssize_t got = read_appending(fd.get(), into);
      if (got > 0) {
        if (is_out && streaming) splitter.received();
      } else if (got == 0) {
        fd.reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error =
            AgentError{AgentErrorKind::io, is_out ? "reading pi stdout" : "reading pi stderr", std::strerror(errno)};
        fd.reset();
      }
    };
    drain(out_slot, out_fd, true);
    drain(err_slot, err_fd, false);
    if (read_error) break;
  }

  // Exited but not reaped: the id cannot be reused while kill() may still signal it.
  if (child.wait_fd() >= 0) {
    pollfd p{child.wait_fd(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lk(a.control->mutex);
    a.control->live_pid = 0;
  }
  if (a.cell) a.cell->store(0);
  auto status = child.wait();
  if (read_error) return std::unexpected(std::move(*read_error));
  if (!status) return std::unexpected(io_error("waiting for pi", status.error()));

  AgentOutput out;
  out.pid = pid;
  out.stderr_text = valid_utf8(err_bytes) ? std::move(err_bytes) : core::utf8_lossy(err_bytes);
  if (streaming) {
    splitter.finish();
    out.stdout_text = std::move(splitter.collected);
    if (splitter.llm_error) {
      out.success = false;
      if (out.stderr_text.empty()) {
        out.stderr_text = *splitter.llm_error;
      } else {
        out.stderr_text += "\nLLM error: " + *splitter.llm_error;
      }
      log::warn(kTarget, "pi exited 0 but LLM returned error: {}", *splitter.llm_error);
      return out;
    }
  } else {
    if (valid_utf8(out_bytes)) {
      fit_small(out_bytes);
      out.stdout_text = std::move(out_bytes);
    } else {
      out.stdout_text = core::utf8_lossy(out_bytes);
    }
  }
  out.success = status->success();
  return out;
}

boost::asio::awaitable<std::expected<AgentOutput, AgentError>> attempt_async(std::shared_ptr<Attempt> a) {
  auto job = [a]() { return run_attempt(*a); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

struct ModelChoice {
  std::string model;
  std::optional<std::string> requested;
};

boost::asio::awaitable<ModelChoice> resolve_pi_model(std::string requested, std::string provider,
                                                     const PiExecutor& executor,
                                                     std::shared_ptr<core::HttpClient> http) {
  std::string model = requested;
  if (provider == "vistrel") {
    if (const auto at = model.find('@'); at != std::string::npos) {
      model.resize(at);
      log::warn(kTarget, "model '{}' has @date suffix, resolved to '{}'", requested, model);
    }
  }
  if (provider != "vistrel") co_return ModelChoice{model, std::nullopt};
  auto first_models = co_await fetch_gateway_models(executor.api_url(), executor.user_token(), http);
  const auto first = model_ids(first_models);
  auto choice = choose_allowed_model(model, first);
  if (!choice.second) co_return ModelChoice{choice.first, std::nullopt};
  auto second_models = co_await fetch_gateway_models(executor.api_url(), executor.user_token(), http);
  const auto second = model_ids(second_models);
  if (!second.empty() && second != first) {
    choice = choose_allowed_model(model, second);
    if (!choice.second) log::info(kTarget, "model '{}' allowed after token refresh (tier flicker self-healed)", model);
  }
  if (choice.second) {
    std::string joined;
    for (const auto& id : first) {
      if (!joined.empty()) joined += ", ";
      joined += id;
    }
    log::warn(kTarget,
              "model '{}' is not available on this tier (allowed: [{}]); falling back to '{}' so the pipe doesn't fail",
              model, joined, choice.first);
    co_return ModelChoice{choice.first, model};
  }
  co_return ModelChoice{choice.first, std::nullopt};
}

// The confinement of a restricted pipe's run, from its permissions record.
std::optional<WriteConfinement> confinement_for(const std::optional<pipes::PipePermissions>& perms) {
  if (!perms || !pipes::restricts(*perms) || !perms->pipe_dir || perms->pipe_dir->empty()) return std::nullopt;
  WriteConfinement rules;
  rules.dirs.emplace_back(*perms->pipe_dir);
  if (auto agent = pi_agent_dir()) rules.dirs.push_back(*agent);
  rules.files.emplace_back("/dev/null");
  return rules;
}

}  // namespace

boost::asio::awaitable<std::expected<AgentOutput, AgentError>> PiExecutor::run(AgentRunArgs args) const {
  co_return co_await run_impl(std::move(args), std::nullopt);
}

boost::asio::awaitable<std::expected<AgentOutput, AgentError>> PiExecutor::run_streaming(AgentRunArgs args,
                                                                                         LineSender lines) const {
  std::optional<LineSender> sender(std::move(lines));
  co_return co_await run_impl(std::move(args), std::move(sender));
}

boost::asio::awaitable<std::expected<AgentOutput, AgentError>> PiExecutor::run_impl(
    AgentRunArgs args, std::optional<LineSender> lines) const {
  const bool streaming = lines.has_value();
  const std::string provider = args.provider.value_or("vistrel");
  const ModelChoice chosen = co_await resolve_pi_model(args.model, provider, *this, options_.http);
  if (chosen.requested) {
    if (streaming) {
      (void)lines->send(model_fallback_status_line(*chosen.requested, chosen.model));
    } else {
      log::warn(kTarget, "pipe model '{}' unavailable on current tier — ran on '{}' instead", *chosen.requested,
                chosen.model);
    }
  }

  PiConfigArgs config;
  config.gateway_base_url = options_.api_url;
  config.api_key = user_token();
  config.provider = args.provider;
  config.model = chosen.model;
  config.provider_url = args.provider_url;
  {
    auto written = co_await write_pi_config(config, options_.http);
    if (!written) co_return std::unexpected(written.error());
  }
  const auto& dir = args.workdir;
  if (auto r = install_unfiltered_skills(dir); !r) co_return std::unexpected(r.error());
  if (auto r = write_web_search_extension(dir, provider); !r) co_return std::unexpected(r.error());
  if (auto r = write_context_pruning_extension(dir); !r) co_return std::unexpected(r.error());
  if (auto r = write_orphan_guard_extension(dir); !r) co_return std::unexpected(r.error());
  if (auto r = write_mcp_bridge_extension(dir); !r) co_return std::unexpected(r.error());

  const auto program = locate_pi(options_.location);
  if (!program) {
    co_return std::unexpected(
        AgentError{AgentErrorKind::not_found,
                   {},
                   "pi not found. try restarting the app or delete ~/.vistrel/pi-agent and restart"});
  }
  if (streaming) {
    log::info(kTarget, "pipe streaming using provider: {}, model: {}", provider, chosen.model);
  } else {
    log::info(kTarget, "pipe using provider: {}, model: {}", provider, chosen.model);
  }

  // A bad permissions file: no token, no confinement (the extension is inactive too).
  const auto perms = pipes::read_pipe_permissions_file(dir);
  const auto confinement = confinement_for(perms);

  PiEnvInput env;
  env.provider = provider;
  env.user_token = user_token();
  env.provider_api_key = args.provider_api_key;
  if (perms) {
    env.pipe_token = perms->pipe_token;
    env.privacy_filter = perms->privacy_filter;
  }
  env.api_port = options_.api_port;
  {
    std::string base = options_.api_url;
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    env.cloud_api_base = base;
  }
  if (streaming) env.session_id = args.session_id;
  if (confinement) {
    const std::filesystem::path pipe_dir = *perms->pipe_dir;
    std::error_code ec;
    std::filesystem::create_directories(pipe_dir / ".tmp", ec);
    std::filesystem::create_directories(pipe_dir / ".cache", ec);
    env.tmp_dir = (pipe_dir / ".tmp").string();
    env.cache_dir = (pipe_dir / ".cache").string();
  }

  PiArgvInput argv;
  argv.streaming = streaming;
  argv.continue_session = args.continue_session;
  argv.provider = provider;
  argv.model = chosen.model;
  if (streaming) argv.system_prompt = args.system_prompt;
  argv.prompt = args.prompt;
  std::vector<std::string> arguments = program->first_args;
  for (auto& a : pi_arguments(argv)) arguments.push_back(std::move(a));

  auto control = runs_->add();
  const auto make_attempt = [&]() {
    auto a =
        std::make_shared<Attempt>(Attempt{core::Command(program->program), confinement, args.pid_cell, control, lines});
    // The prelude is put in place again before each start; without it the agent runs on.
    if (auto prelude = write_bash_env_wrapper()) {
      env.bash_env = prelude->string();
    } else {
      env.bash_env.reset();
      log::debug(kTarget, "no shell prelude: {}", prelude.error().to_string());
    }
    a->command.args(arguments)
        .env(pi_environment(env))
        .cwd(dir)
        .stdin_to(core::Stdio::null())
        .stdout_to(core::Stdio::pipe())
        .stderr_to(core::Stdio::pipe())
        .new_session(true);
    return a;
  };
  const auto was_stopped = [&] {
    std::lock_guard lk(control->mutex);
    return control->stopped;
  };

  auto first = co_await attempt_async(make_attempt());
  if (!first) co_return std::unexpected(first.error());
  AgentOutput last = std::move(*first);
  if (was_stopped()) co_return last;

  if (!last.success && lower(last.stderr_text).find("not found") != std::string::npos) {
    log::warn(kTarget, "pi model not found, re-merging managed providers (stderr: {})", trim(last.stderr_text));
    config.api_key = user_token();
    auto written = co_await write_pi_config(config, options_.http);
    if (!written) co_return std::unexpected(written.error());
    auto again = co_await attempt_async(make_attempt());
    if (!again) co_return std::unexpected(again.error());
    last = std::move(*again);
    if (was_stopped()) co_return last;
  }
  if (!streaming) co_return last;

  for (int retries = 0; retries < kMaxRateLimitRetries;) {
    if (last.success || !is_rate_limited(last.stderr_text)) break;
    ++retries;
    const auto wait = rate_limit_wait_secs(last.stderr_text);
    log::warn(kTarget, "pi rate limited (attempt {}/{}), waiting {}s before retry (stderr: {})", retries,
              kMaxRateLimitRetries, wait, trim(last.stderr_text));
    (void)lines->send(rate_limit_status_line(wait, retries));
    // kill() wakes the sleep: a stopped run is not started again.
    const bool woken = co_await control->wake.notified_for(std::chrono::seconds(wait));
    if (woken || was_stopped()) break;
    auto next = co_await attempt_async(make_attempt());
    if (!next) co_return std::unexpected(next.error());
    last = std::move(*next);
    if (was_stopped()) break;
  }
  co_return last;
}

}  // namespace vistrel::agents
