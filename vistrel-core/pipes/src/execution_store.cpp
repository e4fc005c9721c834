#include "vistrel/pipes/execution_store.hpp"

#include <fmt/format.h>

namespace vistrel::pipes {

namespace {
// Moves `at` back (or forward) to the first byte of a UTF-8 character.
std::size_t back_to_boundary(std::string_view s, std::size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}
std::size_t forward_to_boundary(std::string_view s, std::size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}
}  // namespace

std::string_view kind_name(PipeStoreErrorKind kind) noexcept {
  return kind == PipeStoreErrorKind::closed ? "closed" : "database";
}

std::string PipeStoreError::to_string() const {
  if (context.empty()) return message;
  return fmt::format("{}: {}", context, message);
}

PipeStoreError PipeStoreError::make(PipeStoreErrorKind kind, std::string context, std::string message) {
  return {kind, std::move(context), std::move(message)};
}

std::string cap_execution_output(std::string text) {
  return cap_output_text(std::move(text), kMaxExecutionOutputBytes);
}

std::string cap_output_text(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::size_t half = max_bytes / 2;
  const std::size_t head_end = back_to_boundary(text, half);
  const std::size_t tail_start = forward_to_boundary(text, text.size() - half);
  const std::size_t dropped = tail_start - head_end;
  std::string out;
  out.reserve(max_bytes + 64);
  out.append(text, 0, head_end);
  out += fmt::format("\n…[truncated {} bytes]…\n", dropped);
  out.append(text, tail_start, std::string::npos);
  return out;
}

}  // namespace vistrel::pipes
