#include "vistrel/ambrisk/parakeet.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/ambrisk/model_factory.hpp"
#include "vistrel/core/download/hub.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::ambrisk {
namespace {

namespace fs = std::filesystem;

std::string script(std::string_view name) {
  return fmt::format("/usr/bin/python3 '{}/scripts/{}'", std::getenv("VISTREL_TEST_SOURCE_DIR"), name);
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ParakeetFeatures, FrameCountsAndASingleFrameNormalisesToZeros) {
  struct Case {
    std::size_t samples, frames;
  };
  for (auto [samples, frames] : {Case{0, 1}, Case{159, 1}, Case{160, 2}, Case{16000, 101}}) {
    std::vector<float> x(samples, 0.1f);
    const auto f = parakeet_features(x);
    EXPECT_EQ(f.frames, frames) << samples;
    EXPECT_EQ(f.values.size(), 128 * frames) << samples;
  }
  std::vector<float> one(100);
  for (std::size_t i = 0; i < one.size(); ++i) one[i] = std::sin(0.3f * static_cast<float>(i));
  for (float v : parakeet_features(one).values) EXPECT_EQ(v, 0.0f);
}

TEST(ParakeetFeatures, AChirpMatchesAnIndependentComputation) {
  vistrel::testing::TempDir dir;
  // A 200 Hz to 6 kHz chirp over 0.5 s, cut at a sample count that is not a multiple of the hop,
  // over noise that fills every band: one with next to no energy turns the rounding of a float
  // FFT into large log steps.
  std::vector<float> x(8037);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / double(1u << 24) - 0.5) * 0.4;
    x[i] = static_cast<float>(0.6 * std::sin(2 * std::numbers::pi * (200 * t + 5800 * t * t)) + noise);
  }
  const auto in = dir.path() / "in.f32", out = dir.path() / "out.f32";
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
  const auto cmd = fmt::format("{} '{}' '{}'", script("parakeet-features-golden.py"), in.string(), out.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<float> golden(fs::file_size(out) / sizeof(float));
  std::ifstream(out, std::ios::binary)
      .read(reinterpret_cast<char*>(golden.data()), static_cast<std::streamsize>(golden.size() * sizeof(float)));

  const auto ours = parakeet_features(x);
  ASSERT_EQ(ours.frames, 8037u / 160 + 1);
  ASSERT_EQ(ours.values.size(), golden.size());
  float worst = 0;
  for (std::size_t i = 0; i < golden.size(); ++i) worst = std::max(worst, std::abs(ours.values[i] - golden[i]));
  EXPECT_LT(worst, 1e-4f);
}

TEST(ParakeetVocab, IdsPlaceTokensAndBadIdsFailTheLoad) {
  auto v = parse_parakeet_vocab("\xE2\x96\x81the 5\r\nlonely\na +2\n<blk> 3");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, (std::vector<std::string>{"", "", "a", "<blk>", "", "\xE2\x96\x81the"}));
  // A later line for the same id replaces the text; the token may hold anything up to the first space.
  auto again = parse_parakeet_vocab("x 0\ny 0\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::vector<std::string>{"y"}));

  struct Bad {
    const char* text;
    const char* message;
  };
  for (auto [text, message] : {Bad{"a b\n", "vocab id: invalid digit found in string"},
                               Bad{"a \n", "vocab id: cannot parse integer from empty string"},
                               Bad{"a -1\n", "vocab id: invalid digit found in string"},
                               Bad{"a 1 2\n", "vocab id: invalid digit found in string"},
                               Bad{"a 99999999999999999999999\n", "vocab id: number too large to fit in target type"},
                               Bad{"a 1048576\n", "vocab id: 1048576 is out of range"}}) {
    auto bad = parse_parakeet_vocab(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind, SpeechModelErrorKind::Other);
    EXPECT_EQ(bad.error().message, message) << text;
  }
  EXPECT_TRUE(parse_parakeet_vocab("a 1048575\n"));
}

TEST(ParakeetDecode, TokenAndDurationChoiceTiesGoToTheLastIndex) {
  struct Case {
    std::vector<float> logits;
    std::size_t vocab, token, duration;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, 4, 3, 1},  // all equal: the blank and the last duration
      {{5, 1, 5, 0, 2, 2, 1}, 4, 2, 1},
      {{1, 9, 0}, 3, 1, 0},  // no duration logits
      {{1, 9}, 3, 1, 0},     // fewer logits than tokens
  };
  for (const auto& c : cases) {
    const auto got = choose_token(c.logits, c.vocab);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.duration, c.duration);
  }
}

// Four tokens (0 "▁hello", 1 "▁world", 2 "s", 3 the blank) and three durations.
constexpr std::string_view kVocab = "\xE2\x96\x81hello 0\n\xE2\x96\x81world 1\ns 2\n<blk> 3\n";

// A frame whose logits pick `token` and `duration`.
std::vector<float> pick(int token, int duration) {
  std::vector<float> f(7, 0.0f);
  f[static_cast<std::size_t>(token)] = 5;
  f[static_cast<std::size_t>(4 + duration)] = 5;
  return f;
}

struct Folder {
  std::string name;
  std::vector<std::vector<float>> frames;
  std::string precision = "int8";
  int encoder_rank = 3;
  std::string joint = "plain";
};

// Builds every folder with one run of the graph script; each gets the vocabulary above.
fs::path build_folders(const vistrel::testing::TempDir& dir, const std::vector<Folder>& folders) {
  std::string layout = "[";
  for (const auto& f : folders) {
    std::string frames;
    for (const auto& fr : f.frames) {
      std::vector<std::string> vals;
      for (float v : fr) vals.push_back(std::isnan(v) ? "NaN" : fmt::format("{}", v));
      frames += fmt::format("{}[{}]", frames.empty() ? "" : ",", fmt::join(vals, ","));
    }
    layout += fmt::format(R"({}{{"dir": "{}", "frames": [{}], "precision": "{}", "encoder_rank": {}, "joint": "{}"}})",
                          layout.size() > 1 ? "," : "", (dir.path() / f.name).string(), frames, f.precision,
                          f.encoder_rank, f.joint);
  }
  layout += "]";
  write(dir.path() / "folders.json", layout);
  const auto cmd =
      fmt::format("{} '{}'", script("make-parakeet-test-graphs.py"), (dir.path() / "folders.json").string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot build the test graphs: " + cmd);
  for (const auto& f : folders) write(dir.path() / f.name / "vocab.txt", kVocab);
  return dir.path();
}

std::vector<std::size_t> emitted_frames(const ModelTranscript& t, double step) {
  std::vector<std::size_t> out;
  for (const auto& p : t.pieces) out.push_back(static_cast<std::size_t>(std::lround(p.start / step)));
  return out;
}

TEST(ParakeetDecode, RunsTheDecodeLoopOverRealGraphs) {
  vistrel::testing::TempDir dir;
  const auto blank = 3;
  std::vector<std::vector<float>> ten_then_blank = {pick(2, 0), pick(blank, 0)};
  std::vector<std::vector<float>> timed(25, pick(blank, 0));
  timed[3] = pick(0, 1);
  timed[7] = pick(1, 1);
  const auto root = build_folders(
      dir, {
               // blank with duration 0 moves one frame; a token with duration 2 skips the next frame;
               // a blank with duration 2 skips too
               {"moves", {pick(blank, 0), pick(0, 2), pick(1, 1), pick(blank, 2), pick(2, 1), pick(1, 1)}},
               {"ten", ten_then_blank},
               {"timed", timed},
               {"full", {pick(1, 1)}, "full"},
               {"nan", {{0, 0, NAN, 0, 0, 0, 0}}},
               {"flat", {pick(0, 1)}, "int8", 2},
               // The blank gains 10 x the first state value, which grows by one per replacement: the
               // state is replaced after a token, never after a blank.
               {"gated", {pick(blank, 0), pick(0, 0), pick(1, 1)}, "int8", 3, "state_gate"},
               // Token 1 gains 10 when the last token was token 0: the last token is fed back.
               {"echo", {pick(0, 1), pick(2, 1), pick(2, 1)}, "int8", 3, "target_echo"},
           });

  struct Case {
    const char* folder;
    std::size_t samples;
    std::string text;
    std::vector<std::size_t> frames;
    std::size_t encoder_frames;
  };
  const Case cases[] = {
      {"moves", 960, "hello world", {1, 5}, 6},  // frames 2 and 4 are stepped over
      {"ten", 3200, "ssssssssss", std::vector<std::size_t>(10, 0), 2},
      {"timed", 32000, "hello world", {3, 7}, 25},
      {"full", 1600, "world", {0}, 1},
      {"gated", 4800, "hello", {1}, 3},
      {"echo", 4800, "hello worlds", {0, 1, 2}, 3},
  };
  for (const auto& c : cases) {
    auto model = load_parakeet(root / c.folder);
    ASSERT_TRUE(model) << c.folder << ": " << model.error().message;
    EXPECT_EQ((*model)->name(), "parakeet");
    EXPECT_EQ((*model)->vocab_size(), 4u);
    std::vector<float> audio(c.samples, 0.01f);
    auto t = (*model)->transcribe(audio.data(), audio.size(), 16000);
    ASSERT_TRUE(t) << c.folder << ": " << t.error().message;
    EXPECT_EQ(t->text, c.text) << c.folder;
    const double step = static_cast<double>(c.samples) / 16000.0 / static_cast<double>(c.encoder_frames);
    EXPECT_EQ(emitted_frames(*t, step), c.frames) << c.folder;
  }
  // 32000 samples over 25 encoder frames: 0.08 s a frame.
  {
    auto model = load_parakeet(root / "timed").value();
    std::vector<float> audio(32000, 0.0f);
    auto t = model->transcribe(audio.data(), audio.size(), 16000).value();
    ASSERT_EQ(t.pieces.size(), 2u);
    EXPECT_EQ(t.pieces[0], (TimedText{" hello", 3 * 0.08, 3 * 0.08 + 0.08}));
    EXPECT_EQ(t.pieces[1].text, " world");
    EXPECT_DOUBLE_EQ(t.pieces[1].start, 7 * 0.08);
    // The same audio at 48 kHz reaches the encoder as 32000 samples.
    std::vector<float> at48(96000, 0.0f);
    auto r = model->transcribe(at48.data(), at48.size(), 48000).value();
    EXPECT_DOUBLE_EQ(r.pieces[0].start, 3 * 0.08);
    auto zero = model->transcribe(at48.data(), at48.size(), 0);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().message, "invalid sample rate: 0");
  }
  // Logits that are not numbers and a two-axis encoder output fail the call, not the process.
  for (const char* folder : {"nan", "flat"}) {
    auto model = load_parakeet(root / folder);
    ASSERT_TRUE(model) << folder << ": " << model.error().message;
    std::vector<float> audio(1600, 0.0f);
    auto t = (*model)->transcribe(audio.data(), audio.size(), 16000);
    ASSERT_FALSE(t) << folder;
    EXPECT_EQ(t.error().kind, SpeechModelErrorKind::Other) << folder;
  }
}

TEST(ParakeetDecode, QuantisedFilesWinAndMissingRolesAreNamed) {
  vistrel::testing::TempDir dir;
  const auto root = build_folders(dir, {{"both", {pick(0, 1)}, "int8"}, {"full_only", {pick(1, 1)}, "full"}});
  // Put full-precision files that would say "world" beside the quantised "hello" ones.
  for (auto file : {"encoder-model.onnx", "encoder-model.onnx.data", "decoder_joint-model.onnx"}) {
    fs::copy_file(root / "full_only" / file, root / "both" / file);
  }
  auto both = load_parakeet(root / "both").value();
  std::vector<float> audio(1600, 0.0f);
  EXPECT_EQ(both->transcribe(audio.data(), audio.size(), 16000).value().text, "hello");

  fs::remove(root / "both" / "decoder_joint-model.int8.onnx");
  fs::remove(root / "both" / "decoder_joint-model.onnx");
  auto no_joint = load_parakeet(root / "both");
  ASSERT_FALSE(no_joint);
  EXPECT_EQ(no_joint.error().kind, SpeechModelErrorKind::ModelNotFound);
  EXPECT_EQ(no_joint.error().message,
            fmt::format(
                R"(model not found: none of ["decoder_joint-model.int8.onnx", "decoder_joint-model.onnx"] found in {})",
                (root / "both").string()));

  fs::remove(root / "full_only" / "vocab.txt");
  EXPECT_EQ(load_parakeet(root / "full_only").error().message,
            fmt::format(R"(model not found: none of ["vocab.txt"] found in {})", (root / "full_only").string()));
  write(root / "full_only" / "vocab.txt", "a x\n");
  EXPECT_EQ(load_parakeet(root / "full_only").error().message, "vocab id: invalid digit found in string");
  // A file ONNX Runtime cannot read is its error.
  write(root / "full_only" / "vocab.txt", kVocab);
  write(root / "full_only" / "decoder_joint-model.onnx", "not a graph");
  EXPECT_EQ(load_parakeet(root / "full_only").error().kind, SpeechModelErrorKind::Onnx);
}

TEST(ParakeetDecode, TheFactoryLoadsACachedModelUnderTheRequestedName) {
  vistrel::testing::TempDir dir;
  const auto root = build_folders(dir, {{"m", {pick(1, 1)}}});
  const auto home = dir.path() / "hf";
  vistrel::testing::ScopedEnv hf_home("HF_HOME", home.string());
  const auto cached = core::download::HubClient(home, "http://unused.invalid", std::nullopt)
                          .revision_dir(parakeet_repository("parakeet-tdt-0.6b-v2"), "main");
  fs::create_directories(cached.parent_path());
  fs::rename(root / "m", cached);
  auto handle = load_speech_model("parakeet-tdt-0.6b-v2");
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(handle->model->name(), "parakeet-tdt-0.6b-v2");
  std::vector<float> at48(4800, 0.0f);
  auto t = transcribe_at_16k(*handle, at48.data(), at48.size(), 48000);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->text, "world");
  ASSERT_EQ(t->pieces.size(), 1u);
  EXPECT_DOUBLE_EQ(t->pieces[0].end, 0.1);  // 1600 samples at 16 kHz over one encoder frame
}

}  // namespace
}  // namespace vistrel::ambrisk
