#pragma once
// What every WebSocket connection task of the streams shares: one task reads the client's
// messages and hands them on through a channel, so no timer ever cuts a pending read (a read cut
// short can leave the stream unusable), and the loops wait on channels, which lose nothing to a
// time-out. When a connection ends, every task it started is stopped and waited for before its
// slot goes.
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::routes::wsconn {

// Tasks started for one connection. Thread-safe: halves add the tasks they start.
//
// A task that may be inside a socket operation is never aborted: a cancellation sent into the
// WebSocket's strand can land after the operation finished and touch freed state. Such tasks
// (`Stop::wait`) end by themselves once the socket is shut down and the connection's token is
// cancelled; the others (`Stop::abort`: database reads, feeders between channels) are aborted.
class TaskSet {
 public:
  enum class Stop : std::uint8_t { abort, wait };

  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  ~TaskSet() {
    std::lock_guard lk(mu_);
    for (const auto& t : tasks_)
      if (t.stop == Stop::abort) t.handle.abort();
  }

  void add(runtime::JoinHandle<void> handle, Stop stop = Stop::abort) {
    std::lock_guard lk(mu_);
    std::erase_if(tasks_, [](const auto& t) { return t.handle.is_finished(); });
    tasks_.push_back(Entry{std::move(handle), stop});
  }
  // Aborts the abortable tasks and waits until every task has ended.
  boost::asio::awaitable<void> stop() {
    std::vector<Entry> taken;
    {
      std::lock_guard lk(mu_);
      taken = std::move(tasks_);
      tasks_.clear();
    }
    for (const auto& t : taken)
      if (t.stop == Stop::abort) t.handle.abort();
    for (auto& t : taken) (void)co_await t.handle.join();
  }

 private:
  struct Entry {
    runtime::JoinHandle<void> handle;
    Stop stop = Stop::abort;
  };
  mutable std::mutex mu_;
  std::vector<Entry> tasks_;
};

// One item of a client reader: a message, or (none) the end of the client's stream.
struct ClientMessage {
  ClientMessage() = default;
  explicit ClientMessage(std::optional<server::WsMessage> m) : message(std::move(m)) {}
  std::optional<server::WsMessage> message;
};

// Reads the client's messages until its stream ends (or fails: a failed read leaves nothing
// worth reading) and sends each, then the end, through `tx` made into an Item by `wrap`.
template <class Item>
boost::asio::awaitable<void> read_client(server::WebSocketReader reader, runtime::mpsc::Sender<Item> tx,
                                         std::function<Item(ClientMessage)> wrap) {
  for (;;) {
    auto m = co_await reader.read();
    if (!m) {
      Item end = wrap(ClientMessage(std::nullopt));
      (void)co_await tx.send(std::move(end));
      co_return;
    }
    Item item = wrap(ClientMessage(std::move(*m)));
    auto sent = co_await tx.send(std::move(item));
    if (!sent) co_return;  // nobody listens any more
  }
}

// Sends `id` on `done` when the task it sits in ends, however it ends.
class DoneSignal {
 public:
  DoneSignal(runtime::mpsc::Sender<int> done, int id) : done_(std::move(done)), id_(id) {}
  DoneSignal(const DoneSignal&) = delete;
  ~DoneSignal() { (void)done_.try_send(id_); }

 private:
  runtime::mpsc::Sender<int> done_;
  int id_;
};

inline boost::asio::awaitable<void> signal_when_done(boost::asio::awaitable<void> body, runtime::mpsc::Sender<int> done,
                                                     int id) {
  DoneSignal signal(std::move(done), id);
  co_await std::move(body);
}

}  // namespace vistrel::engine::routes::wsconn
