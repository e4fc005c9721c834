#include "vistrel/core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/core/secret_env.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

extern char** environ;

namespace vistrel::core {

namespace {

constexpr std::string_view kTarget = "vistrel_core::process";
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::size_t kStderrTail = 4096;

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::strerror(err); }

// Descriptors 0-2 may be closed in a daemon; everything we hand to the child's file actions
// must sit above them so that one dup2 cannot clobber another.
int lift_fd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return high;
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// A write that reports EPIPE without raising SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigset_t old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

}  // namespace

std::span<const std::string_view> secret_env_names() {
  static constexpr std::string_view names[] = {
      "DEEPGRAM_API_KEY", "TINFOIL_API_KEY",        "OPENAI_API_KEY",        "ANTHROPIC_API_KEY",
      "HF_TOKEN",         "HUGGING_FACE_HUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
  };
  return names;
}

Environment environment_without_secrets() {
  auto env = Environment::inherit();
  env.remove_prefix("VISTREL_");
  for (auto name : secret_env_names()) env.remove(std::string(name));
  return env;
}

std::string_view kind_name(ProcessErrorKind kind) {
  switch (kind) {
    case ProcessErrorKind::not_found:
      return "not_found";
    case ProcessErrorKind::spawn_failed:
      return "spawn_failed";
    case ProcessErrorKind::timed_out:
      return "timed_out";
    case ProcessErrorKind::io:
      return "io";
  }
  return "unknown";
}

std::string ProcessError::to_string() const {
  if (context.empty()) return fmt::format("{}: {}", program, message);
  return fmt::format("{}: {}: {}", context, program, message);
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) {
    const char* name = sigabbrev_np(*signal);
    return name ? fmt::format("signal {} (SIG{})", *signal, name) : fmt::format("signal {}", *signal);
  }
  return "unknown status";
}

// ---- UniqueFd ----

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- Environment ----

Environment& Environment::set(std::string name, std::string value) {
  edits_.push_back({Op::set, std::move(name), std::move(value)});
  return *this;
}

Environment& Environment::remove(std::string name) {
  edits_.push_back({Op::remove, std::move(name), {}});
  return *this;
}

Environment& Environment::remove_prefix(std::string prefix) {
  edits_.push_back({Op::remove_prefix, std::move(prefix), {}});
  return *this;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::pair<std::string, std::string>> vars;
  if (inherit_ && environ) {
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& edit : edits_) {
    switch (edit.op) {
      case Op::set: {
        auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == edit.name; });
        if (it != vars.end()) {
          it->second = edit.value;
        } else {
          vars.emplace_back(edit.name, edit.value);
        }
        break;
      }
      case Op::remove:
        std::erase_if(vars, [&](const auto& v) { return v.first == edit.name; });
        break;
      case Op::remove_prefix:
        std::erase_if(vars, [&](const auto& v) { return v.first.starts_with(edit.name); });
        break;
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& e : entries()) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value) {
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const auto dir = path_value.substr(start, end - start);
    start = end + 1;
    // An empty entry would mean the current folder: never searched.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// ---- Child ----

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_),
      detached_(o.detached_),
      status_(std::move(o.status_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)),
      program_(std::move(o.program_)),
      args_(std::move(o.args_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || status_ || detached_) return;
  if (own_group_) {
    ::kill(-pid_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  log::debug(kTarget, "killed {} (pid {}) on drop", program_, pid_);
}

ProcessError Child::error(ProcessErrorKind kind, int err, std::string message) const {
  return {kind, program_, args_, err, std::move(message), {}};
}

std::expected<ExitStatus, ProcessError> Child::wait() {
  if (status_) return *status_;
  int st = 0;
  for (;;) {
    if (::waitpid(pid_, &st, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(error(ProcessErrorKind::io, errno, "waitpid: " + errno_text(errno)));
  }
  status_ = decode_status(st);
  return *status_;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (status_) return status_;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r > 0) break;
    if (errno != EINTR) return std::unexpected(error(ProcessErrorKind::io, errno, "waitpid: " + errno_text(errno)));
  }
  status_ = decode_status(st);
  return status_;
}

bool Child::exited_within(std::chrono::milliseconds timeout) {
  if (status_) return true;
  const auto deadline = Clock::now() + timeout;
  if (pidfd_) {
    for (;;) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, poll_timeout_ms(deadline));
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) break;  // fall back to polling below
    }
  }
  auto nap = std::chrono::milliseconds(1);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(nap, deadline - Clock::now()));
    nap = std::min(nap * 2, std::chrono::milliseconds(20));
  }
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (!exited_within(timeout)) return try_wait();
  VISTREL_TRY(auto s, wait());
  return std::optional<ExitStatus>{s};
}

std::expected<void, ProcessError> Child::signal(int sig) {
  if (pid_ <= 0 || status_) return {};
  const int r = own_group_ ? ::kill(-pid_, sig) : ::kill(pid_, sig);
  if (r < 0 && errno != ESRCH) {
    return std::unexpected(error(ProcessErrorKind::io, errno, fmt::format("kill: {}", errno_text(errno))));
  }
  return {};
}

std::expected<void, ProcessError> Child::kill() { return signal(SIGKILL); }

std::expected<ExitStatus, ProcessError> Child::terminate(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // The child is not reaped until the end, so its pid (and group id) cannot be reused while
  // we signal the group.
  VISTREL_TRY_VOID(signal(SIGTERM));
  exited_within(grace);
  if (own_group_) {
    ::kill(-pid_, SIGKILL);  // also members that outlived the leader or ignore SIGTERM
  } else {
    ::kill(pid_, SIGKILL);
  }
  return wait();
}

std::expected<Output, ProcessError> Child::communicate(const RunOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  if (options.input && !stdin_) {
    return std::unexpected(error(ProcessErrorKind::io, 0, "standard input is not a pipe"));
  }
  if (!options.input) stdin_.reset();  // the child sees end of input at once
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  if (stdin_) {
    ::fcntl(stdin_.get(), F_SETFL, ::fcntl(stdin_.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) stdin_.reset();
  }

  Output out;
  struct Sink {
    UniqueFd* fd;
    std::string* data;
    bool* truncated;
  };
  Sink sinks[2] = {{&stdout_, &out.stdout_data, &out.stdout_truncated},
                   {&stderr_, &out.stderr_data, &out.stderr_truncated}};

  const auto timed_out = [&]() -> std::expected<Output, ProcessError> {
    stdin_.reset();
    auto status = terminate(options.kill_grace);
    auto e = error(ProcessErrorKind::timed_out, ETIMEDOUT,
                   fmt::format("timed out after {} ms", options.timeout ? options.timeout->count() : 0));
    const auto& err_data = out.stderr_data;
    e.stderr_tail = err_data.substr(err_data.size() > kStderrTail ? err_data.size() - kStderrTail : 0);
    log::debug(kTarget, "{} (pid {}) timed out; ended with {}", program_, pid_,
               status ? status->to_string() : status.error().message);
    return std::unexpected(std::move(e));
  };

  char buf[65536];
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int stdin_slot = -1;
    int sink_slot[2] = {-1, -1};
    if (stdin_) {
      stdin_slot = n;
      fds[n++] = {stdin_.get(), POLLOUT, 0};
    }
    for (int s = 0; s < 2; ++s) {
      if (*sinks[s].fd) {
        sink_slot[s] = n;
        fds[n++] = {sinks[s].fd->get(), POLLIN, 0};
      }
    }
    if (n == 0) break;
    const int r = ::poll(fds, static_cast<nfds_t>(n), poll_timeout_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error(ProcessErrorKind::io, errno, "poll: " + errno_text(errno)));
    }
    if (r == 0) return timed_out();

    if (stdin_slot >= 0 && fds[stdin_slot].revents != 0) {
      const ssize_t w = write_no_sigpipe(stdin_.get(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) stdin_.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // EPIPE: the child stopped reading; what it did not take is dropped.
        stdin_.reset();
      }
    }
    for (int s = 0; s < 2; ++s) {
      if (sink_slot[s] < 0 || fds[sink_slot[s]].revents == 0) continue;
      const ssize_t got = ::read(sinks[s].fd->get(), buf, sizeof buf);
      if (got > 0) {
        auto& data = *sinks[s].data;
        const std::size_t room = options.max_output_bytes - std::min(options.max_output_bytes, data.size());
        const auto take = std::min(room, static_cast<std::size_t>(got));
        data.append(buf, take);
        if (take < static_cast<std::size_t>(got)) *sinks[s].truncated = true;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        sinks[s].fd->reset();
      }
    }
  }

  if (deadline) {
    VISTREL_TRY(auto s, wait_for(std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now())));
    if (!s) return timed_out();
    out.status = *s;
  } else {
    VISTREL_TRY(auto s, wait());
    out.status = s;
  }
  return out;
}

std::expected<Child, ProcessError> Child::start(const Command& command, const Stdio& in, const Stdio& out,
                                                const Stdio& err) {
  Child child;
  child.program_ = command.program();
  child.args_ = command.arguments();
  const auto fail = [&](ProcessErrorKind kind, int e, std::string message) {
    return std::unexpected(child.error(kind, e, std::move(message)));
  };

  // Resolve the program on the child's PATH.
  std::filesystem::path exe;
  const std::string& name = command.program();
  if (name.empty()) return fail(ProcessErrorKind::not_found, ENOENT, "empty program name");
  if (name.find('/') != std::string::npos) {
    exe = name;
  } else {
    const auto path_value = command.environment().get("PATH");
    auto found = find_program(name, path_value ? std::string_view(*path_value) : kDefaultPath);
    if (!found) return fail(ProcessErrorKind::not_found, ENOENT, "program not found on PATH");
    exe = std::move(*found);
  }
  if (const auto& dir = command.working_dir()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*dir, ec)) {
      return fail(ProcessErrorKind::spawn_failed, ENOENT,
                  fmt::format("working directory {} does not exist", dir->string()));
    }
  }

  // Child ends of the three streams (closed here once the child has them).
  UniqueFd child_end[3];
  UniqueFd parent_end[3];
  bool stderr_to_stdout = false;
  const Stdio* specs[3] = {&in, &out, &err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *specs[target];
    switch (s.kind()) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null: {
        child_end[target].reset(lift_fd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        if (!child_end[target]) return fail(ProcessErrorKind::io, errno, "open /dev/null: " + errno_text(errno));
        break;
      }
      case Stdio::Kind::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) < 0) return fail(ProcessErrorKind::io, errno, "pipe: " + errno_text(errno));
        UniqueFd read_end(lift_fd(p[0]));
        UniqueFd write_end(lift_fd(p[1]));
        if (!read_end || !write_end) return fail(ProcessErrorKind::io, errno, "pipe: " + errno_text(errno));
        if (target == 0) {
          child_end[0] = std::move(read_end);
          parent_end[0] = std::move(write_end);
        } else {
          child_end[target] = std::move(write_end);
          parent_end[target] = std::move(read_end);
        }
        break;
      }
      case Stdio::Kind::file: {
        int flags = O_CLOEXEC;
        switch (s.mode()) {
          case Stdio::FileMode::read:
            flags |= O_RDONLY;
            break;
          case Stdio::FileMode::truncate:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
          case Stdio::FileMode::append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
        }
        child_end[target].reset(lift_fd(::open(s.path().c_str(), flags, 0644)));
        if (!child_end[target]) {
          return fail(ProcessErrorKind::spawn_failed, errno,
                      fmt::format("cannot open {}: {}", s.path().string(), errno_text(errno)));
        }
        break;
      }
      case Stdio::Kind::fd: {
        child_end[target].reset(::fcntl(s.descriptor(), F_DUPFD_CLOEXEC, 3));
        if (!child_end[target]) return fail(ProcessErrorKind::io, errno, "dup: " + errno_text(errno));
        break;
      }
      case Stdio::Kind::to_stdout:
        if (target != 2)
          return fail(ProcessErrorKind::spawn_failed, EINVAL, "only standard error can go to standard output");
        stderr_to_stdout = true;
        break;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  for (int target = 0; target < 3; ++target) {
    if (child_end[target]) posix_spawn_file_actions_adddup2(&actions, child_end[target].get(), target);
  }
  if (stderr_to_stdout) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Nothing but 0-2 reaches the child, whoever forgot O_CLOEXEC on a database or socket.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string cwd;
  if (command.working_dir()) {
    cwd = command.working_dir()->string();
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_session()) {
    // setsid makes the child its group's leader; a setpgid after it would fail.
    flags |= POSIX_SPAWN_SETSID;
  } else if (command.own_process_group()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  // The engine ignores SIGPIPE; children must not inherit that (nor any other ignored signal).
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_store;
  argv_store.reserve(command.arguments().size() + 1);
  argv_store.push_back(name);
  for (const auto& a : command.arguments()) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = command.environment().entries();
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) {
    return fail(rc == ENOENT ? ProcessErrorKind::not_found : ProcessErrorKind::spawn_failed, rc, errno_text(rc));
  }
  child.pid_ = pid;
  child.own_group_ = command.own_process_group();
  child.stdin_ = std::move(parent_end[0]);
  child.stdout_ = std::move(parent_end[1]);
  child.stderr_ = std::move(parent_end[2]);
  child.pidfd_.reset(pidfd_open(pid));
  log::debug(kTarget, "started {} (pid {})", name, pid);
  return child;
}

std::expected<Child, ProcessError> spawn(const Command& command) {
  return Child::start(command, command.stdin_spec().value_or(Stdio::null()),
                      command.stdout_spec().value_or(Stdio::inherit()),
                      command.stderr_spec().value_or(Stdio::inherit()));
}

std::expected<Output, ProcessError> run(const Command& command, const RunOptions& options) {
  const Stdio default_in = options.input ? Stdio::pipe() : Stdio::null();
  VISTREL_TRY(auto child, Child::start(command, command.stdin_spec().value_or(default_in),
                                       command.stdout_spec().value_or(Stdio::pipe()),
                                       command.stderr_spec().value_or(Stdio::pipe())));
  return child.communicate(options);
}

}  // namespace vistrel::core
