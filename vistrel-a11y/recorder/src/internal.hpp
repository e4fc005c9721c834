#pragma once
// Helpers shared by the recorder threads.
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::a11y::recorder::detail {

// A blocking receive for an operating-system thread: the channel's own receive, run on a
// private io_context. None once every sender is gone and the queue is drained.
template <class T>
class BlockingReceiver {
 public:
  explicit BlockingReceiver(runtime::mpsc::Receiver<T> rx) : rx_(std::move(rx)) {}
  std::optional<T> recv() {
    std::optional<T> out;
    io_.restart();
    boost::asio::co_spawn(
        io_, [&]() -> boost::asio::awaitable<void> { out = co_await rx_.recv(); }, boost::asio::detached);
    io_.run();
    return out;
  }

 private:
  boost::asio::io_context io_;
  runtime::mpsc::Receiver<T> rx_;
};

// Sleeps on the recorder's clock: a virtual clock is advanced, the real one slept on.
inline void sleep_on(runtime::Clock& clock, runtime::Duration d) {
  if (auto* v = dynamic_cast<runtime::VirtualClock*>(&clock)) {
    v->advance(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace vistrel::a11y::recorder::detail
