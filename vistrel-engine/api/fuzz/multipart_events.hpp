#pragma once
// Runs the multipart parser over a body fed in pieces of a given size and writes what it saw as
// one text of lines: "F name|filename|type", the field's bytes as "D <bytes>" (pieces joined; line
// ends and backslashes escaped, so every line is one event), "E" at a field's end, "END" or
// "ERR <message>". The fuzz target and the parser suite compare splits.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "vistrel/engine/api/multipart.hpp"

namespace vistrel::engine::api::fuzz {

inline std::string escape_trace(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

struct MultipartRun {
  std::string trace;
  std::size_t data_bytes = 0;
  bool ok = false;
  bool empty_piece = false;  // a data event without bytes
};

inline MultipartRun run_multipart(std::string_view boundary, std::string_view body, std::size_t piece) {
  MultipartRun out;
  MultipartParser parser{std::string(boundary)};
  std::size_t fed = 0;
  std::string data;
  auto flush = [&] {
    if (data.empty()) return;
    out.trace += "D " + escape_trace(data) + "\n";
    data.clear();
  };
  for (;;) {
    auto ev = parser.next();
    if (!ev) {
      flush();
      out.trace += "ERR " + ev.error().message + "\n";
      return out;
    }
    if (!*ev) {
      if (fed == body.size()) {
        parser.finish();
        continue;
      }
      const std::size_t n = std::min(piece == 0 ? body.size() : piece, body.size() - fed);
      parser.feed(body.substr(fed, n));
      fed += n;
      if (fed == body.size()) parser.finish();
      continue;
    }
    const MultipartEvent& e = **ev;
    switch (e.kind) {
      case MultipartEvent::Kind::field_start:
        flush();
        out.trace += "F " + e.field.name.value_or("-") + "|" + e.field.filename.value_or("-") + "|" +
                     e.field.content_type.value_or("-") + "\n";
        break;
      case MultipartEvent::Kind::data:
        if (e.data.empty()) {
          out.empty_piece = true;
          return out;
        }
        out.data_bytes += e.data.size();
        data += e.data;
        break;
      case MultipartEvent::Kind::field_end:
        flush();
        out.trace += "E\n";
        break;
      case MultipartEvent::Kind::end:
        flush();
        out.trace += "END\n";
        out.ok = true;
        return out;
    }
  }
}

}  // namespace vistrel::engine::api::fuzz
