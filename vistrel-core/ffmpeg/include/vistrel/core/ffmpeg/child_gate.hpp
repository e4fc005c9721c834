#pragma once
// The one gate of ffmpeg and ffprobe children (frame extraction, media checks, merges, adds):
// a FIFO semaphore, so bursts queue in arrival order instead of starting unbounded processes.
// Children are awaited asynchronously; cancelling the wait ends the child's process group and
// reaps it, and the permit goes back when the wait unwinds.
#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/process.hpp"
#include "vistrel/runtime/error.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::core::ffmpeg {

// Permits of the process-wide gate: max(2, hardware threads).
std::size_t ffmpeg_child_permits();

class ChildGate {
 public:
  explicit ChildGate(std::size_t permits) : sem_(permits) {}
  boost::asio::awaitable<std::expected<runtime::SemaphorePermit, runtime::RuntimeError>> enter() {
    return sem_.acquire();
  }
  std::size_t available() const { return sem_.available_permits(); }

 private:
  runtime::Semaphore sem_;
};

ChildGate& ffmpeg_child_gate();

// Runs `command` to its end with standard output and error captured (standard input from
// /dev/null), awaiting its exit without blocking a worker. Cancellation kills and reaps it.
boost::asio::awaitable<std::expected<Output, ProcessError>> run_child_async(Command command);
// The same behind a permit of `ffmpeg_child_gate()`.
boost::asio::awaitable<std::expected<Output, ProcessError>> run_ffmpeg_child(Command command);

}  // namespace vistrel::core::ffmpeg
