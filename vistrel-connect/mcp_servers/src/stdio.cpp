// The stdio transport: one JSON text per line over the child's standard input and output.
#include <array>
#include <atomic>
#include <mutex>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "vistrel/connect/mcp/client.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/secret_env.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

#include "common.hpp"
#include "live_child.hpp"

namespace vistrel::connect {

using detail::err;
using detail::jsonrpc_message;

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_connect::mcp";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kStderrCapture = 2000;
constexpr std::size_t kStderrExcerpt = 600;

std::mutex limits_mutex;
McpLimits limits_value;

void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

const McpLimits& mcp_limits() {
  std::lock_guard lock(limits_mutex);
  return limits_value;
}
void set_mcp_limits(McpLimits limits) {
  std::lock_guard lock(limits_mutex);
  limits_value = limits;
}

// What the stderr collector has seen; shared with it.
struct StderrTail {
  std::mutex mutex;
  std::string text;
  std::atomic<bool> ended{false};
  std::string snapshot() {
    std::lock_guard lock(mutex);
    return text;
  }
};

class StdioMcpProcess {
 public:
  ~StdioMcpProcess() { release_now(); }

  // Pipes closed, group killed, child reaped.
  void release_now() {
    in.reset();
    out.reset();
    if (live) {
      live->end();
      if (registry) registry->untrack(live.get());
      live.reset();
    }
    tail.reset();
  }

  std::shared_ptr<LiveStdioChild> live;
  McpRegistryPtr registry;
  std::unique_ptr<asio::posix::stream_descriptor> in, out;
  std::string pending;  // stdout bytes after the last full line
  bool out_ended = false;
  std::shared_ptr<StderrTail> tail;
  std::uint64_t next_id = 0;
  std::uint32_t pid = 0;
};

StdioMcpHandle::StdioMcpHandle() = default;
StdioMcpHandle::StdioMcpHandle(StdioMcpHandle&&) noexcept = default;
StdioMcpHandle& StdioMcpHandle::operator=(StdioMcpHandle&&) noexcept = default;
StdioMcpHandle::~StdioMcpHandle() = default;

std::uint32_t stdio_mcp_pid(const StdioMcpHandle& process) { return process.process ? process.process->pid : 0; }

namespace {

asio::awaitable<void> collect_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor err_pipe(ex, fd);
  std::array<char, kReadBuffer> buf;
  std::string line;
  auto emit = [&] {
    log::debug(kTarget, "[stdio-mcp stderr] {}", line);
    std::lock_guard lock(tail->mutex);
    if (tail->text.size() < kStderrCapture) {
      tail->text += line;
      tail->text += '\n';
    }
    line.clear();
  };
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err_pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        emit();
      } else if (line.size() < (1u << 20)) {
        line += buf[i];
      }
    }
    if (ec) break;
  }
  if (!line.empty()) emit();
  tail->ended = true;
}

// Waits (up to the settle time) for the collector to have read what the child wrote.
asio::awaitable<std::string> settled_tail(StdioMcpProcess& p, bool wait_for_end) {
  if (!p.tail) co_return std::string();
  const auto limit = mcp_limits().stderr_settle;
  if (!wait_for_end) {
    co_await runtime::sleep_for(limit);
  } else {
    for (auto waited = std::chrono::milliseconds(0); !p.tail->ended && waited < limit;
         waited += std::chrono::milliseconds(5))
      co_await runtime::sleep_for(std::chrono::milliseconds(5));
  }
  co_return p.tail->snapshot();
}

asio::awaitable<boost::system::error_code> write_line(StdioMcpProcess& p, std::string line) {
  boost::system::error_code ec;
  if (!p.in) co_return asio::error::bad_descriptor;
  co_await asio::async_write(*p.in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  rethrow_if_aborted(ec);
  co_return ec;
}

// The next full line of standard output; nullopt at the end of the stream.
asio::awaitable<std::expected<std::optional<std::string>, McpError>> next_line(StdioMcpProcess& p) {
  for (;;) {
    auto nl = p.pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = p.pending.substr(0, nl);
      p.pending.erase(0, nl + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    if (p.out_ended || !p.out) {
      if (p.pending.empty()) co_return std::optional<std::string>{};
      co_return std::optional<std::string>(std::exchange(p.pending, {}));
    }
    std::array<char, kReadBuffer> buf;
    boost::system::error_code ec;
    std::size_t n = co_await p.out->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    p.pending.append(buf.data(), n);
    if (ec) {
      rethrow_if_aborted(ec);
      if (ec == asio::error::eof) {
        p.out_ended = true;
      } else {
        co_return std::unexpected(err(McpErrorKind::protocol, fmt::format("stdio read: {}", ec.message())));
      }
    }
  }
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

asio::awaitable<std::expected<McpJson, McpError>> read_answer(StdioMcpProcess& p, std::uint64_t id) {
  for (;;) {
    auto line = co_await next_line(p);
    if (!line) co_return std::unexpected(std::move(line.error()));
    if (!*line) {
      std::string tail = co_await settled_tail(p, true);
      if (!tail.empty())
        co_return std::unexpected(
            err(McpErrorKind::unreachable,
                fmt::format("stdio MCP process exited. stderr:\n{}", truncate_for_message(tail, kStderrExcerpt))));
      co_return std::unexpected(err(McpErrorKind::unreachable, "stdio MCP process exited before responding"));
    }
    if (is_blank(**line)) continue;
    auto v = McpJson::parse(**line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto it = v.find("id");
    if (it == v.end() || !(it->is_number_unsigned() || it->is_number_integer())) continue;
    if (it->is_number_integer() && it->get<std::int64_t>() < 0) continue;
    if (it->get<std::uint64_t>() != id) continue;
    if (v.contains("error")) {
      const auto& e = v["error"];
      std::string text = "MCP error";
      if (e.is_object() && e.contains("message") && e["message"].is_string()) text = e["message"].get<std::string>();
      co_return std::unexpected(err(McpErrorKind::protocol, fmt::format("MCP error: {}", text)));
    }
    if (v.contains("result")) co_return std::move(v["result"]);
    co_return std::unexpected(err(McpErrorKind::protocol, "stdio MCP response missing `result`"));
  }
}

}  // namespace

McpResult<StdioMcpHandle> spawn_stdio_mcp(std::string command, std::vector<std::string> args, McpEnv env,
                                          McpRegistryPtr registry) {
  auto environment = core::environment_without_secrets();
  for (auto& [name, value] : env) environment.set(name, value);
  core::Command cmd(command);
  cmd.args(args).env(std::move(environment)).new_process_group(true);
  cmd.stdin_to(core::Stdio::pipe()).stdout_to(core::Stdio::pipe()).stderr_to(core::Stdio::pipe());
  // The arguments may carry tokens: only their number is logged.
  log::info(kTarget, "[stdio-mcp] spawning: {} {}", command,
            args.size() == 1 ? std::string("1 argument") : fmt::format("{} arguments", args.size()));
  auto child = core::spawn(cmd);
  if (!child)
    co_return std::unexpected(
        err(McpErrorKind::unreachable, fmt::format("failed to spawn '{}': {}", command, child.error().message)));
  const pid_t pid = child->pid();
  log::info(kTarget, "[stdio-mcp] pid={}", pid > 0 ? fmt::format("Some({})", pid) : std::string("None"));
  auto ex = co_await asio::this_coro::executor;
  StdioMcpHandle handle;
  handle.process = std::make_unique<StdioMcpProcess>();
  auto& p = *handle.process;
  p.pid = pid > 0 ? static_cast<std::uint32_t>(pid) : 0;
  p.in = std::make_unique<asio::posix::stream_descriptor>(ex, child->take_stdin().release());
  p.out = std::make_unique<asio::posix::stream_descriptor>(ex, child->take_stdout().release());
  int err_fd = child->take_stderr().release();
  p.live = std::make_shared<LiveStdioChild>();
  p.live->pid = pid;
  p.live->child.emplace(std::move(*child));
  p.registry = registry;
  if (registry) registry->track(p.live);
  p.tail = std::make_shared<StderrTail>();
  (void)runtime::spawn(ex, "mcp_stdio_stderr", collect_stderr(err_fd, p.tail));
  co_return std::move(handle);
}

McpResult<McpJson> stdio_mcp_request(StdioMcpHandle& handle, std::string method, McpJson params,
                                     std::chrono::milliseconds limit) {
  auto& p = *handle.process;
  const std::uint64_t id = p.next_id++;
  std::string line =
      jsonrpc_message(id, method, std::move(params)).dump(-1, ' ', false, McpJson::error_handler_t::replace);
  line += '\n';
  if (auto ec = co_await write_line(p, std::move(line))) {
    std::string tail = co_await settled_tail(p, false);
    if (!tail.empty())
      co_return std::unexpected(
          err(McpErrorKind::unreachable,
              fmt::format("stdio MCP process exited early. stderr:\n{}", truncate_for_message(tail, kStderrExcerpt))));
    co_return std::unexpected(
        err(McpErrorKind::unreachable, fmt::format("stdio MCP process closed stdin ({})", ec.message())));
  }
  auto answer = co_await runtime::timeout(std::chrono::duration_cast<runtime::Duration>(limit), read_answer(p, id));
  if (!answer)
    co_return std::unexpected(err(McpErrorKind::unreachable, fmt::format("stdio MCP timeout on '{}'", method)));
  co_return std::move(*answer);
}

boost::asio::awaitable<void> stdio_mcp_notify(StdioMcpHandle& handle, std::string method, McpJson params) {
  std::string line =
      jsonrpc_message(nullptr, method, std::move(params)).dump(-1, ' ', false, McpJson::error_handler_t::replace);
  line += '\n';
  (void)co_await write_line(*handle.process, std::move(line));
}

boost::asio::awaitable<void> release_stdio_mcp(StdioMcpHandle handle) {
  if (!handle.process) co_return;
  // The pipes close here; the kill and the wait for the exit run on the blocking pool.
  handle.process->in.reset();
  handle.process->out.reset();
  auto job = [&handle] { handle.process->release_now(); };
  co_await runtime::spawn_blocking(std::move(job));
  handle.process.reset();
}

}  // namespace vistrel::connect
