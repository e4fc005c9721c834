// libFuzzer target: the multipart/form-data parser. The first byte picks the piece size the
// body is fed in; the same body fed whole and byte by byte must give the same fields, bytes and
// outcome, the bytes never outgrow the body, and fields open and close in turn. The rest of the
// input is also read as a content type for the boundary reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/engine/api/multipart.hpp"

#include "fuzz_check.hpp"
#include "multipart_events.hpp"

namespace {

namespace api = vistrel::engine::api;
using api::fuzz::check;

constexpr std::string_view kBoundary = "XyZ-b0undary";

void balanced(const std::string& trace) {
  bool open = false;
  std::size_t at = 0;
  while (at < trace.size()) {
    const auto end = trace.find('\n', at);
    const std::string_view line = std::string_view(trace).substr(at, end - at);
    // Every line is one event (the bytes escape their line ends).
    if (line.starts_with("F ")) {
      check(!open, "field opened twice", trace);
      open = true;
    } else if (line == "E") {
      check(open, "field closed without opening", trace);
      open = false;
    } else if (line == "END") {
      check(!open, "form ended inside a field", trace);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 97;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto whole = api::fuzz::run_multipart(kBoundary, body, 0);
  const auto split = api::fuzz::run_multipart(kBoundary, body, piece);
  const auto bytes = api::fuzz::run_multipart(kBoundary, body, 1);
  check(whole.trace == split.trace, "whole and split runs differ", whole.trace + "----\n" + split.trace);
  check(whole.trace == bytes.trace, "whole and byte runs differ", whole.trace + "----\n" + bytes.trace);
  check(whole.data_bytes <= body.size(), "more field bytes than body bytes", whole.trace);
  check(!whole.empty_piece && !split.empty_piece && !bytes.empty_piece, "an empty data piece", whole.trace);
  if (whole.ok) balanced(whole.trace);

  if (auto b = api::multipart_boundary(body)) {
    check(!b->empty() && b->size() <= api::kMaxBoundaryLength, "boundary length", *b);
    check(b->back() != ' ', "boundary ends in a blank", *b);
  }
  return 0;
}
