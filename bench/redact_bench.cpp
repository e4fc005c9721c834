// Pattern stage and privacy-filter timings, each beside a baseline run in the same process.
//   redact_bench   realistic 5 KB screen text and its PII-free twin: the stage against the
//                  capture-time pass, calls alternated (p50 per call, ratio);
//                  1 MB hostile texts: whole stage, slowest row alone, 1 MB / 256 KB ratio;
//                  a filter cache hit against the SHA-256 of the same text alone (p50);
//                  the last line is "redaction regex stage ns/byte: X" (realistic text, p50).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/pii_removal.hpp"
#include "vistrel/redact/detectors.hpp"
#include "vistrel/redact/privacy_filter.hpp"

using Clock = std::chrono::steady_clock;
namespace redact = vistrel::redact;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fmt::print(stderr, "cannot read {}\n", path);
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
  const auto t0 = Clock::now();
  f();
  return us_since(t0);
}

// Ours and the baseline alternate call by call, so load changes hit both alike.
std::pair<double, double> alternate(const std::string& text, int calls) {
  std::vector<double> ours, raw;
  for (int i = 0; i < calls; ++i) {
    ours.push_back(time_us([&] {
      if (redact::regex_redact(text).input.size() != text.size()) std::abort();
    }));
    raw.push_back(time_us([&] {
      if (vistrel::core::pii_removal::remove_passwords(text).empty() && !text.empty()) std::abort();
    }));
  }
  return {median(ours), median(raw)};
}

std::string fill(std::string_view piece, std::size_t size) {
  std::string s;
  while (s.size() < size) s += piece;
  s.resize(size);
  return s;
}

std::vector<std::pair<std::string, std::string>> hostile(std::size_t size) {
  std::string words;
  for (std::size_t i = 0; words.size() < size; ++i) {
    words += redact::detector_set().distinct_keywords[i % redact::detector_set().distinct_keywords.size()];
    words += i % 7 == 0 ? ": " : " ";
  }
  words.resize(size);
  std::string invalid;
  for (std::size_t i = 0; invalid.size() < size; ++i)
    invalid += i % 3 ? "\xFF\x80"
                       "1"
                     : "\xE2\x82"
                       "a@";
  invalid.resize(size);
  return {{"digit run", fill("0123456789", size)}, {"a:b@", fill("a:b@", size)}, {"eyJ-", fill("eyJ-", size)},
          {"separators", fill("1 2-3.4 ", size)},  {"word list", words},         {"invalid UTF-8", invalid}};
}

// An enclave that answers at once, so a cache hit is all that is measured.
class InstantEnclave final : public redact::EnclaveAttestor, public redact::EnclaveClient {
 public:
  std::expected<std::shared_ptr<redact::EnclaveClient>, std::string> attest(const std::string&,
                                                                            const std::string&) override {
    return std::shared_ptr<redact::EnclaveClient>(std::shared_ptr<redact::EnclaveClient>{}, this);
  }
  std::expected<vistrel::core::HttpResponse, vistrel::core::HttpClientError> send(vistrel::core::HttpRequest) override {
    return vistrel::core::HttpResponse{200, R"({"redacted":"filtered"})"};
  }
};

}  // namespace

int main() {
  const std::string dir = VISTREL_BENCH_DATA_DIR;
  const std::string screen = read_file(dir + "/ocr_screen_5k.txt");
  const std::string clean = read_file(dir + "/ocr_screen_5k_clean.txt");
  redact::regex_redact("warm up");
  vistrel::core::pii_removal::remove_passwords("warm up");

  double realistic_ns_per_byte = 0;
  for (const auto& [name, text] : {std::pair{"realistic", &screen}, std::pair{"PII-free", &clean}}) {
    const auto [ours, raw] = alternate(*text, 300);
    fmt::print("{} ({} bytes): stage p50 {:.1f} us, capture pass p50 {:.1f} us\n", name, text->size(), ours, raw);
    fmt::print("redaction regex stage/capture pass ({}): {:.2f}\n", name, ours / raw);
    if (std::string_view(name) == "realistic")
      realistic_ns_per_byte = ours * 1000.0 / static_cast<double>(text->size());
  }

  // Where the PII-free text's time goes: each row alone over it (p50 of 20), the costliest first.
  std::vector<std::pair<double, std::size_t>> rows;
  for (std::size_t id = 0; id < redact::kDetectorCount; ++id) {
    std::vector<double> t;
    for (int i = 0; i < 20; ++i) t.push_back(time_us([&] { redact::detector_matches(id, clean); }));
    rows.emplace_back(median(t), id);
  }
  std::sort(rows.rbegin(), rows.rend());
  for (std::size_t i = 0; i < 6; ++i)
    fmt::print("PII-free text, row {} alone: {:.1f} us\n", rows[i].second, rows[i].first);

  const std::uint64_t hits_before = redact::regex_stage_limit_hits();
  for (const auto& [name, text] : hostile(1 << 20)) {
    const double whole = time_us([&] { redact::regex_redact(text); }) / 1000.0;
    const std::string quarter = text.substr(0, text.size() / 4);
    const double part = time_us([&] { redact::regex_redact(quarter); }) / 1000.0;
    double slowest = 0;
    std::size_t slowest_row = 0;
    for (std::size_t id = 0; id < redact::kDetectorCount; ++id) {
      const double ms = time_us([&] { redact::detector_matches(id, text); }) / 1000.0;
      if (ms > slowest) slowest = ms, slowest_row = id;
    }
    fmt::print("hostile {} (1 MB): stage {:.1f} ms, 1 MB / 256 KB {:.2f}, slowest row alone {} at {:.1f} ms\n", name,
               whole, whole / std::max(part, 1e-3), slowest_row, slowest);
  }
  fmt::print("limit hits on hostile texts: {}\n", redact::regex_stage_limit_hits() - hits_before);

  auto enclave = std::make_shared<InstantEnclave>();
  auto client = redact::PrivacyFilterClient::create(
      vistrel::core::map_env_reader({{"VISTREL_PRIVACY_FILTER_ENCLAVE", "bench.invalid"}}), enclave);
  const std::string page_text = screen.substr(0, 2000);
  if (!client->filter(page_text)) return 1;
  std::vector<double> hit, digest;
  for (int i = 0; i < 2000; ++i) {
    hit.push_back(time_us([&] {
      if (!client->filter(page_text)) std::abort();
    }));
    digest.push_back(time_us([&] {
      volatile std::uint8_t sink = redact::sha256(page_text)[0];
      (void)sink;
    }));
  }
  fmt::print("filter cache hit p50 {:.2f} us (2000-byte text), SHA-256 alone {:.2f} us, hit/digest: {:.2f}\n",
             median(hit), median(digest), median(hit) / median(digest));
  fmt::print("redaction regex stage ns/byte: {:.1f}\n", realistic_ns_per_byte);
  return 0;
}
