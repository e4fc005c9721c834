// PII pass timings.
//   pii_bench            realistic 5 KB screen text and its PII-free twin (p50/p99 per call),
//                        then 1 MB hostile texts (whole pass, slowest entry, 1 MB / 256 KB ratio);
//                        the last line is "pii pass ns/byte: X" (realistic text, p50).
//   pii_bench --redact   redacts standard input to standard output.
//   pii_bench --table    prints the pattern table (number, label, expression, original wording).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/pii_removal_testing.hpp"

namespace pii = vistrel::core::pii_removal;
using Clock = std::chrono::steady_clock;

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

struct Percentiles {
  double p50;
  double p99;
};

Percentiles time_calls(const std::string& text, int calls) {
  std::vector<double> v;
  v.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    std::string out = pii::remove_passwords(text);
    v.push_back(us_since(t0));
    if (out.empty() && !text.empty()) std::abort();
  }
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

double pass_ms(const std::string& text) {
  const auto t0 = Clock::now();
  std::string out = pii::remove_passwords(text);
  const double ms = us_since(t0) / 1000.0;
  if (out.empty() && !text.empty()) std::abort();
  return ms;
}

int redact_stdin() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out = pii::remove_passwords(in);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int print_table() {
  for (const auto& p : pii::pii_regex_table())
    fmt::print("{}\t{}\t{}\t{}\n", p.number, p.label, p.expression, p.reference == p.expression ? "" : p.reference);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg == "--redact") return redact_stdin();
  if (arg == "--table") return print_table();
  if (!arg.empty()) {
    fmt::print(stderr, "usage: pii_bench [--redact | --table]\n");
    return 2;
  }

  const std::string dir = VISTREL_BENCH_DATA_DIR;
  const std::string screen = read_file(dir + "/ocr_screen_5k.txt");
  const std::string clean = read_file(dir + "/ocr_screen_5k_clean.txt");
  if (pii::remove_passwords(clean) != clean) fmt::print("warning: the PII-free twin is not PII-free\n");
  (void)time_calls(screen, 200);  // warm-up: tables, JIT stacks

  const Percentiles real = time_calls(screen, 3000);
  const Percentiles twin = time_calls(clean, 3000);
  fmt::print("realistic {} B: p50 {:.1f} us, p99 {:.1f} us\n", screen.size(), real.p50, real.p99);
  fmt::print("PII-free  {} B: p50 {:.1f} us, p99 {:.1f} us\n", clean.size(), twin.p50, twin.p99);

  const auto table = pii::pii_regex_table();
  double worst_pass = 0, worst_entry = 0, worst_ratio = 0;
  fmt::print("{:<28} {:>10} {:>22} {:>8}\n", "hostile 1 MB", "pass ms", "slowest entry ms", "1M/256K");
  for (std::size_t i = 0; i < pii::testing::hostile_input_count(); ++i) {
    const auto big = pii::testing::hostile_input(i, 1 << 20);
    const auto quarter = pii::testing::hostile_input(i, 1 << 18);
    const double ms = pass_ms(big.text);
    const double ms_q = pass_ms(quarter.text);
    double slowest = 0;
    std::size_t slowest_n = 0;
    for (const auto& p : table) {
      const auto t0 = Clock::now();
      (void)p.regex.find_all(big.text);
      const double e = us_since(t0) / 1000.0;
      if (e > slowest) slowest = e, slowest_n = p.number;
    }
    const double ratio = ms / std::max(ms_q, 1e-3);
    worst_pass = std::max(worst_pass, ms);
    worst_entry = std::max(worst_entry, slowest);
    worst_ratio = std::max(worst_ratio, ratio);
    fmt::print("{:<28} {:>10.1f} {:>12.1f} (entry {:>2}) {:>8.2f}\n", big.name, ms, slowest, slowest_n, ratio);
  }
  fmt::print("hostile worst: pass {:.1f} ms/MB, entry {:.1f} ms, ratio {:.2f}; limit hits {}\n", worst_pass,
             worst_entry, worst_ratio, pii::pii_pass_limit_hits());
  fmt::print("pii pass ns/byte: {:.1f}\n", real.p50 * 1000.0 / static_cast<double>(screen.size()));
  return 0;
}
