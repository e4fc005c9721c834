// redact-probe: runs a redaction stage over standard input and prints what it found.
//
//   redact-probe --stage regex < text.txt
//
// One line per span (row, sub-type, category, byte offsets), then the redacted text.
#include <iostream>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/redact/detectors.hpp"

namespace {

// The row that produced a span: sub-types are unique; generic rows are found by their match.
std::size_t row_of(const vistrel::redact::RedactionSpan& span, std::string_view text) {
  const auto table = vistrel::redact::detectors();
  for (const auto& d : table)
    if (span.subtype && d.subtype == *span.subtype) return d.id;
  for (std::size_t id = 0; id < 16; ++id)
    for (const auto& m : vistrel::redact::detector_matches(id, text))
      if (m.start == span.start && m.end == span.end && m.category == span.category) return id;
  return table.size();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a redaction stage over standard input"};
  std::string stage = "regex";
  app.add_option("--stage", stage, "the stage to run")->check(CLI::IsMember({"regex"}));
  CLI11_PARSE(app, argc, argv);

  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const auto out = vistrel::redact::regex_redact(text);
  for (const auto& s : out.spans)
    fmt::print("span row={} subtype={} category={} start={} end={}\n", row_of(s, text), s.subtype.value_or("-"),
               vistrel::redact::category_name(s.category), s.start, s.end);
  fmt::print("{}", out.redacted);
  if (!out.redacted.empty() && out.redacted.back() != '\n') fmt::print("\n");
  return 0;
}
