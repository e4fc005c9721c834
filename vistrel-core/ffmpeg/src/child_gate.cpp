#include "vistrel/core/ffmpeg/child_gate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <unistd.h>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/parallel.hpp"

namespace vistrel::core::ffmpeg {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

void rethrow_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

asio::awaitable<std::string> read_all(asio::posix::stream_descriptor& d, std::size_t cap) {
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0 && out.size() < cap) out.append(buf.data(), std::min(n, cap - out.size()));
    if (ec) {
      rethrow_if_aborted(ec);
      break;  // end of file or a broken pipe ends the stream
    }
  }
  co_return out;
}

}  // namespace

std::size_t ffmpeg_child_permits() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

ChildGate& ffmpeg_child_gate() {
  static ChildGate gate(ffmpeg_child_permits());
  return gate;
}

asio::awaitable<std::expected<Output, ProcessError>> run_child_async(Command command) {
  command.stdout_to(Stdio::pipe()).stderr_to(Stdio::pipe());
  if (!command.stdin_spec()) command.stdin_to(Stdio::null());
  VISTREL_CO_TRY(auto spawned, spawn(command));
  // Owned here: if this coroutine is cancelled, the Child's destructor ends the group and reaps.
  Child child = std::move(spawned);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.take_stdout().release());
  asio::posix::stream_descriptor err(ex, child.take_stderr().release());
  constexpr std::size_t kCap = 64u << 20;
  std::tuple<std::string, std::string> streams;
  try {
    streams = co_await (read_all(out, kCap) && read_all(err, kCap));
  } catch (const asio::multiple_exceptions& all) {
    runtime::rethrow_first(all);  // a cancel aborts both reads: it ends as a cancellation
  }
  Output result;
  result.stdout_data = std::move(std::get<0>(streams));
  result.stderr_data = std::move(std::get<1>(streams));
  if (child.wait_fd() >= 0) {
    int fd = ::dup(child.wait_fd());
    if (fd >= 0) {
      asio::posix::stream_descriptor exit_fd(ex, fd);
      boost::system::error_code ec;
      co_await exit_fd.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      rethrow_if_aborted(ec);
    }
  }
  VISTREL_CO_TRY(auto status, child.wait());
  result.status = status;
  co_return result;
}

asio::awaitable<std::expected<Output, ProcessError>> run_ffmpeg_child(Command command) {
  auto permit = co_await ffmpeg_child_gate().enter();
  if (!permit) {
    ProcessError e;
    e.kind = ProcessErrorKind::io;
    e.program = command.program();
    e.message = "ffmpeg child gate closed";
    co_return std::unexpected(std::move(e));
  }
  co_return co_await run_child_async(std::move(command));
}

}  // namespace vistrel::core::ffmpeg
