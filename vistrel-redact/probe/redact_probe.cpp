// redact-probe: runs a redaction stage over standard input and prints what it found.
//
//   redact-probe --stage regex < text.txt
//   redact-probe --stage onnx --model-dir DIR < text.txt
//   redact-probe --stage pellusk --model-dir DIR < text.txt
//
// One line per span (regex: row, sub-type, category, byte offsets; onnx: category, byte offsets,
// the covered text; pellusk: placeholder, score, byte offsets), then the redacted text.
#include <iostream>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"
#include "vistrel/redact/detectors.hpp"
#include "vistrel/redact/onnx.hpp"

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

void print_redacted(const std::string& redacted) {
  fmt::print("{}", redacted);
  if (!redacted.empty() && redacted.back() != '\n') fmt::print("\n");
}

int run_onnx(const std::string& model_dir, const std::string& text) {
  if (model_dir.empty()) {
    fmt::print(stderr, "--stage onnx needs --model-dir\n");
    return 2;
  }
  auto redactor = vistrel::redact::OnnxRedactor::load(model_dir);
  if (!redactor) {
    fmt::print(stderr, "{}\n", redactor.error().to_string());
    return 1;
  }
  auto out = (*redactor)->redact_batch_blocking({text});
  if (!out) {
    fmt::print(stderr, "{}\n", out.error().to_string());
    return 1;
  }
  for (const auto& s : out->front().spans)
    fmt::print("span category={} start={} end={} text={:?}\n", vistrel::redact::category_name(s.category), s.start,
               s.end, s.text);
  print_redacted(out->front().redacted);
  return 0;
}

// The Pellusk model of a folder over the text (CPU).
int run_pellusk(const std::string& model_dir, const std::string& text) {
  namespace pk = vistrel::pellusk;
  if (model_dir.empty()) {
    fmt::print(stderr, "--stage pellusk needs --model-dir\n");
    return 2;
  }
  auto filter = pk::PelluskFilter::from_dir(model_dir);
  if (!filter) {
    fmt::print(stderr, "{}\n", filter.error().to_string());
    return 1;
  }
  auto out = pk::pellusk_redact_text(*filter, text);
  if (!out) {
    fmt::print(stderr, "{}\n", out.error().to_string());
    return 1;
  }
  for (const auto& s : out->spans)
    fmt::print("span placeholder={} score={:.3f} start={} end={}\n", pk::placeholder(s.category), s.score, s.start,
               s.end);
  print_redacted(out->redacted);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs a redaction stage over standard input"};
  std::string stage = "regex";
  std::string model_dir;
  app.add_option("--stage", stage, "the stage to run")->check(CLI::IsMember({"regex", "onnx", "pellusk"}));
  app.add_option("--model-dir", model_dir, "the model folder of a model stage");
  CLI11_PARSE(app, argc, argv);

  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (stage == "onnx") return run_onnx(model_dir, text);
  if (stage == "pellusk") return run_pellusk(model_dir, text);
  const auto out = vistrel::redact::regex_redact(text);
  for (const auto& s : out.spans)
    fmt::print("span row={} subtype={} category={} start={} end={}\n", row_of(s, text), s.subtype.value_or("-"),
               vistrel::redact::category_name(s.category), s.start, s.end);
  print_redacted(out.redacted);
  return 0;
}
