#pragma once
// The runtime's error value. Every fallible runtime operation returns std::expected<T, RuntimeError>.
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::runtime {

enum class ErrorKind : std::uint8_t {
  timed_out,     // a deadline passed first
  cancelled,     // the operation or task was cancelled (abort, token, shutdown)
  closed,        // the other side of a channel is gone or the primitive was closed
  full,          // a bounded channel had no room (try_send)
  empty,         // nothing to take right now (try_recv)
  lagged,        // a broadcast receiver fell behind; `missed` values were overwritten
  no_receivers,  // a broadcast value was sent while nobody listens
  no_runtime,    // called outside a runtime thread
  task_failed,   // a task ended with a fatal error (the engine's "panic")
  start_failed,  // the runtime could not be built
  invalid_use,   // called where it cannot work (e.g. block_on from a runtime thread)
};

std::string_view kind_name(ErrorKind kind);

// Not an aggregate on purpose: GCC 12 destroys aggregate temporaries of a co_await expression twice.
struct RuntimeError {
  RuntimeError() = default;
  RuntimeError(ErrorKind k, std::string ctx, std::string msg = {})
      : kind(k), context(std::move(ctx)), message(std::move(msg)) {}

  ErrorKind kind = ErrorKind::closed;
  std::string context;       // what was being done: "mpsc send", a task name, ...
  std::string message;       // details, may be empty
  std::uint64_t missed = 0;  // ErrorKind::lagged only

  static RuntimeError make(ErrorKind kind, std::string context, std::string message = {}) {
    return RuntimeError(kind, std::move(context), std::move(message));
  }
  bool is(ErrorKind k) const { return kind == k; }
  // "<context>: <kind>[: <message>]"
  std::string to_string() const;
};

static_assert(ComponentError<RuntimeError>);

}  // namespace vistrel::runtime
