// Model redactor timings, each beside a baseline run in the same process.
//   model_redactors_bench [FIXTURES]   (default: build/fixtures, made by the model_redactors
//                                       set-up step; written to a temporary folder when absent)
//   tokenizer.json: MB/s of each fixture tokenizer over 5 KB screen texts and over one 1 MB text,
//                   against ICU's NFC pass alone over the same texts (ratio = ours / NFC time);
//   ONNX redactor:  p50 of one full window (254 inner tokens) through redact_batch against the
//                   bare session run on the same ids; the overhead per window is the difference.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "vistrel/core/onnx/session.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/redact/onnx.hpp"
#include "vistrel/redact/tokenizer/tokenizer.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace redact = vistrel::redact;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path fixtures_dir(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path("build/fixtures");
  if (fs::exists(dir / "onnx_redactor" / "model.onnx")) return dir;
  dir = fs::temp_directory_path() / fmt::format("vistrel-model-redactors-bench-{}", ::getpid());
  auto out = vistrel::core::run(
      vistrel::core::Command("/usr/bin/python3")
          .arg(std::string(VISTREL_SOURCE_DIR) + "/vistrel-redact/tests/fixtures/make_model_redactor_fixtures.py")
          .arg(dir.string()));
  if (!out || !out->status.success()) {
    fmt::print(stderr, "cannot make the fixtures in {}\n", dir.string());
    std::exit(2);
  }
  return dir;
}

// A screen's text (the 5 KB OCR sample with some accents, CJK and full-width letters mixed in),
// and a megabyte of it in one piece.
std::string screen_text() {
  return read_file(std::string(VISTREL_SOURCE_DIR) + "/bench/data/ocr_screen_5k.txt") + " Café naïve 東京 — ｆｕｌｌ ";
}

void bench_tokenizer_json(const fs::path& fixtures) {
  const std::string screen = screen_text();
  std::string big;
  while (big.size() < (1u << 20)) big += screen;
  constexpr int kScreens = 200;  // about 1 MB as screen-sized texts
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  auto nfc_pass = [&](const std::string& text) {
    UErrorCode e2 = U_ZERO_ERROR;
    std::string out;
    nfc->normalize(icu::UnicodeString::fromUTF8(text), e2).toUTF8String(out);
    if (out.empty()) std::abort();
  };
  for (const char* name : {"wordpiece.json", "bpe_bytelevel.json", "unigram_metaspace.json"}) {
    auto t = redact::tokenizer::Tokenizer::from_file(fixtures / "tokenizers" / name);
    if (!t) {
      fmt::print(stderr, "{}: {}\n", name, t.error().to_string());
      std::exit(2);
    }
    t->disable_truncation();
    auto encode = [&](const std::string& text) {
      auto e = t->encode(text);
      if (!e) std::abort();
      return e->size();
    };
    for (const bool whole : {false, true}) {
      std::vector<double> ours, raw;
      for (int i = 0; i < 5; ++i) {
        ours.push_back(time_ms([&] {
          if (whole) {
            encode(big);
          } else {
            for (int k = 0; k < kScreens; ++k) encode(screen);
          }
        }));
        raw.push_back(time_ms([&] {
          if (whole) {
            nfc_pass(big);
          } else {
            for (int k = 0; k < kScreens; ++k) nfc_pass(screen);
          }
        }));
      }
      const double mb = static_cast<double>(whole ? big.size() : screen.size() * kScreens) / (1 << 20);
      const double o = median(ours), r = median(raw);
      fmt::print("tokenizer {} MB/s ({}): {:.1f} (ICU NFC alone {:.1f} MB/s; time ratio {:.1f})\n", name,
                 whole ? "one 1 MB text" : "5 KB screens", mb / (o / 1000), mb / (r / 1000), o / r);
    }
  }
}

void bench_onnx_redactor(const fs::path& fixtures) {
  auto red = redact::OnnxRedactor::load(fixtures / "onnx_redactor");
  if (!red) {
    fmt::print(stderr, "{}\n", red.error().to_string());
    std::exit(2);
  }
  // 254 inner tokens: one full window.
  std::string text;
  for (int i = 0; i < 254; ++i) text += i % 7 == 3 ? "ana " : "call ";
  auto enc = (*red)->tokenizer().encode(text);
  if (!enc || enc->size() != 256) std::abort();

  auto session = vistrel::core::onnx::create_model_session(
      fixtures / "onnx_redactor" / "model.onnx",
      {.intra_op = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)), .inter_op = 1});
  if (!session) std::abort();
  std::vector<std::int64_t> ids(enc->ids.begin(), enc->ids.end()), mask(enc->size(), 1);
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  constexpr std::array<const char*, 2> kIn{"input_ids", "attention_mask"};
  constexpr std::array<const char*, 1> kOut{"logits"};

  std::vector<double> ours, raw;
  for (int i = 0; i < 400; ++i) {
    ours.push_back(time_ms([&] {
      auto out = (*red)->redact_batch_blocking({text});
      if (!out || out->front().spans.empty()) std::abort();
    }));
    raw.push_back(time_ms([&] {
      std::array<Ort::Value, 2> in{
          Ort::Value::CreateTensor<std::int64_t>(mem, ids.data(), ids.size(), shape.data(), 2),
          Ort::Value::CreateTensor<std::int64_t>(mem, mask.data(), mask.size(), shape.data(), 2)};
      auto out = session->Run(Ort::RunOptions{nullptr}, kIn.data(), in.data(), 2, kOut.data(), 1);
      if (out.empty()) std::abort();
    }));
  }
  const double o = median(ours), r = median(raw);
  fmt::print("onnx redactor window p50: {:.3f} ms; session run alone: {:.3f} ms; ratio {:.2f}\n", o, r, o / r);
  fmt::print("onnx redactor overhead per window beyond the session run: {:.3f} ms (target <= 1 ms)\n", o - r);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path fixtures = fixtures_dir(argc, argv);
  bench_tokenizer_json(fixtures);
  bench_onnx_redactor(fixtures);
  return 0;
}
