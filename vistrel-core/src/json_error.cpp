#include "vistrel/core/json_error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vistrel::core {

bool JsonPath::has_named_segment() const {
  return std::any_of(segments_.begin(), segments_.end(),
                     [](const Segment& s) { return s.kind != SegmentKind::unnamed; });
}

std::string JsonPath::to_string() const {
  if (segments_.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : segments_) {
    if (s.kind == SegmentKind::index) {
      fmt::format_to(std::back_inserter(out), "[{}]", s.index);
    } else {
      if (!first) out += '.';
      out += s.kind == SegmentKind::unnamed ? std::string_view("?") : std::string_view(s.name);
    }
    first = false;
  }
  return out;
}

std::string_view kind_name(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::syntax:
      return "syntax";
    case JsonErrorKind::data:
      return "data";
  }
  return "unknown";
}

std::string JsonError::to_string() const {
  std::string out = context.empty() ? std::string() : context + ": ";
  if (path.has_named_segment()) {
    fmt::format_to(std::back_inserter(out), "{}: ", path.to_string());
  }
  fmt::format_to(std::back_inserter(out), "{} at line {} column {}", message, position.line, position.column);
  return out;
}

}  // namespace vistrel::core
