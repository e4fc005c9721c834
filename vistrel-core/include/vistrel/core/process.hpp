#pragma once
// The one child-process wrapper of the tree (ffmpeg, ffprobe, the coding agent, MCP servers,
// the WhatsApp gateway, platform tools).
//
// A program is started from an argument vector, never through a shell. By default the child
// gets its own process group, standard input from /dev/null, no file descriptors but 0-2, the
// default signal dispositions and an empty signal mask; a time-out ends the whole group
// (SIGTERM, then SIGKILL after a grace period) and reaps the child. A `Child` that is dropped
// while running is killed and reaped the same way unless detached.
//
// Not thread-safe: one `Child` is driven by one thread at a time (the runtime's blocking pool
// wraps the blocking calls; `wait_fd` lets an event loop wait for the exit instead).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

enum class ProcessErrorKind : std::uint8_t {
  not_found,     // the program is not on PATH or does not exist
  spawn_failed,  // it exists but could not be started (permissions, bad working dir, no memory, ...)
  timed_out,     // the time-out passed; the process group was killed and the child reaped
  io,            // a pipe, wait or signal call failed
};

std::string_view kind_name(ProcessErrorKind kind);

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::io;
  std::string program;
  std::vector<std::string> args;
  int sys_errno = 0;        // errno of the failing call, when there was one
  std::string message;      // e.g. "No such file or directory", "timed out after 5000 ms"
  std::string stderr_tail;  // timed_out: the last bytes of captured standard error
  std::string context;      // what the caller was doing; empty from this wrapper

  // "[<context>: ]<program>: <message>" (the arguments are left out: they may hold private data).
  std::string to_string() const;
};

static_assert(runtime::ComponentError<ProcessError>);

struct ExitStatus {
  std::optional<int> code;    // exited normally with this status
  std::optional<int> signal;  // ended by this signal

  bool success() const { return code && *code == 0; }
  // "exit status 3" or "signal 9 (SIGKILL)"
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Where one standard stream of the child goes.
class Stdio {
 public:
  enum class Kind : std::uint8_t { inherit, null, pipe, file, fd, to_stdout };
  enum class FileMode : std::uint8_t { read, truncate, append };

  static Stdio inherit() { return Stdio(Kind::inherit); }
  static Stdio null() { return Stdio(Kind::null); }
  static Stdio pipe() { return Stdio(Kind::pipe); }
  // Opened by the parent before the child starts (created 0644 when written).
  static Stdio file(std::filesystem::path path, FileMode mode = FileMode::truncate) {
    Stdio s(Kind::file);
    s.path_ = std::move(path);
    s.mode_ = mode;
    return s;
  }
  // A descriptor of the caller's, duplicated into the child (the caller keeps it).
  static Stdio fd(int descriptor) {
    Stdio s(Kind::fd);
    s.fd_ = descriptor;
    return s;
  }
  // Standard error only: the same place as standard output ("2>&1").
  static Stdio to_stdout() { return Stdio(Kind::to_stdout); }

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  FileMode mode() const { return mode_; }
  int descriptor() const { return fd_; }

 private:
  explicit Stdio(Kind k) : kind_(k) {}
  Kind kind_;
  std::filesystem::path path_;
  FileMode mode_ = FileMode::truncate;
  int fd_ = -1;
};

// The child's environment: the parent's (or an empty one) with edits applied in order.
class Environment {
 public:
  static Environment inherit() { return Environment(true); }
  static Environment empty() { return Environment(false); }

  Environment& set(std::string name, std::string value);
  Environment& remove(std::string name);
  // Removes every variable whose name starts with `prefix` (e.g. a family of credentials).
  Environment& remove_prefix(std::string prefix);

  bool inherits() const { return inherit_; }
  // The "NAME=value" entries the child will get.
  std::vector<std::string> entries() const;
  // The value the child will see, if any.
  std::optional<std::string> get(std::string_view name) const;

 private:
  explicit Environment(bool inherit) : inherit_(inherit) {}
  enum class Op : std::uint8_t { set, remove, remove_prefix };
  struct Edit {
    Op op;
    std::string name;
    std::string value;
  };
  bool inherit_;
  std::vector<Edit> edits_;
};

class Command {
 public:
  // A bare name is looked up on the child's PATH; a name with a "/" is used as it is.
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Command& args(std::vector<std::string> more) {
    for (auto& a : more) args_.push_back(std::move(a));
    return *this;
  }
  Command& env(Environment e) {
    env_ = std::move(e);
    return *this;
  }
  Command& env_set(std::string name, std::string value) {
    env_.set(std::move(name), std::move(value));
    return *this;
  }
  Command& env_remove(std::string name) {
    env_.remove(std::move(name));
    return *this;
  }
  Command& cwd(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& stdin_to(Stdio s) {
    stdin_ = std::move(s);
    return *this;
  }
  Command& stdout_to(Stdio s) {
    stdout_ = std::move(s);
    return *this;
  }
  Command& stderr_to(Stdio s) {
    stderr_ = std::move(s);
    return *this;
  }
  // Off: the child stays in the caller's process group (and gets the terminal's signals).
  Command& new_process_group(bool on) {
    new_group_ = on;
    return *this;
  }
  // On: the child leads a new session (setsid), and so its own process group, with no
  // controlling terminal. Implies its own group.
  Command& new_session(bool on) {
    new_session_ = on;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const Environment& environment() const { return env_; }
  const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
  const std::optional<Stdio>& stdin_spec() const { return stdin_; }
  const std::optional<Stdio>& stdout_spec() const { return stdout_; }
  const std::optional<Stdio>& stderr_spec() const { return stderr_; }
  bool own_process_group() const { return new_group_ || new_session_; }
  bool own_session() const { return new_session_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  Environment env_ = Environment::inherit();
  std::optional<std::filesystem::path> cwd_;
  // Unset: spawn() uses null/inherit/inherit; run() uses null (pipe with input)/pipe/pipe.
  std::optional<Stdio> stdin_, stdout_, stderr_;
  bool new_group_ = true;
  bool new_session_ = false;
};

struct RunOptions {
  std::optional<std::string> input;                  // written to standard input, which is then closed
  std::optional<std::chrono::milliseconds> timeout;  // for the whole run, output included
  std::chrono::milliseconds kill_grace{2000};        // SIGTERM to SIGKILL
  std::size_t max_output_bytes = 64u << 20;          // per stream; the rest is read and dropped
};

struct Output {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // running and not detached: the group is killed and the child reaped

  pid_t pid() const { return pid_; }
  // The child's process group when it has its own, else 0.
  pid_t process_group() const { return own_group_ ? pid_ : 0; }

  // Parent ends of the pipes (-1 when that stream is not a pipe or was taken).
  int stdin_fd() const { return stdin_.get(); }
  int stdout_fd() const { return stdout_.get(); }
  int stderr_fd() const { return stderr_.get(); }
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  void close_stdin() { stdin_.reset(); }

  // Readable once the child has exited (a pidfd; -1 on kernels without them).
  int wait_fd() const { return pidfd_.get(); }

  std::expected<ExitStatus, ProcessError> wait();
  // nullopt: still running.
  std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  std::expected<std::optional<ExitStatus>, ProcessError> wait_for(std::chrono::milliseconds timeout);

  // Sends a signal to the child's group (own group) or to the child; nothing once reaped.
  std::expected<void, ProcessError> signal(int sig);
  std::expected<void, ProcessError> kill();  // SIGKILL
  // SIGTERM, up to `grace` for the child to exit, then SIGKILL to the group; reaps.
  std::expected<ExitStatus, ProcessError> terminate(std::chrono::milliseconds grace);

  // Feeds `options.input`, reads the piped outputs (capped) until they close, waits for the
  // exit; on time-out ends the group and returns `timed_out`.
  std::expected<Output, ProcessError> communicate(const RunOptions& options = {});

  // The handle forgets the child: no kill on drop (it still must be reaped by someone).
  void detach() { detached_ = true; }
  std::optional<ExitStatus> exit_status() const { return status_; }

 private:
  friend std::expected<Child, ProcessError> spawn(const Command& command);
  Child() = default;
  ProcessError error(ProcessErrorKind kind, int err, std::string message) const;
  bool exited_within(std::chrono::milliseconds timeout);  // leaves the child unreaped
  static std::expected<Child, ProcessError> start(const Command& command, const Stdio& in, const Stdio& out,
                                                  const Stdio& err);
  friend std::expected<Output, ProcessError> run(const Command& command, const RunOptions& options);

  pid_t pid_ = -1;
  bool own_group_ = false;
  bool detached_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_, pidfd_;
  std::string program_;
  std::vector<std::string> args_;
};

// Starts the command.
std::expected<Child, ProcessError> spawn(const Command& command);
// Starts the command and runs it to completion (see Child::communicate).
std::expected<Output, ProcessError> run(const Command& command, const RunOptions& options = {});

// The absolute path a command name resolves to on `path_value` (a PATH text), if any.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value);

}  // namespace vistrel::core
