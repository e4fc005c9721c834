#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::timed_out:
      return "timed out";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::closed:
      return "closed";
    case ErrorKind::full:
      return "full";
    case ErrorKind::empty:
      return "empty";
    case ErrorKind::lagged:
      return "lagged";
    case ErrorKind::no_receivers:
      return "no receivers";
    case ErrorKind::no_runtime:
      return "no runtime";
    case ErrorKind::task_failed:
      return "task failed";
    case ErrorKind::start_failed:
      return "start failed";
    case ErrorKind::invalid_use:
      return "invalid use";
  }
  return "unknown";
}

std::string RuntimeError::to_string() const {
  std::string out = context.empty() ? std::string(kind_name(kind)) : fmt::format("{}: {}", context, kind_name(kind));
  if (kind == ErrorKind::lagged) out += fmt::format(" ({} missed)", missed);
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

}  // namespace vistrel::runtime
