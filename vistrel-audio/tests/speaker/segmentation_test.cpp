#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "vistrel/audio/speaker/segment.hpp"

namespace vistrel::audio::speaker {
namespace {

// Each frame's class is its rounded mean, like the stand-in model (tests write classes as DC
// levels). `step` 1 makes every sample a frame, for boundaries that 270-sample frames cannot hit.
class DcModel final : public SegmentationModel {
 public:
  explicit DcModel(FrameGeometry g = {}, std::vector<int> failing = {}) : g_(g), failing_(std::move(failing)) {}
  std::expected<std::vector<std::size_t>, AudioError> classify(std::span<const float> window) override {
    const int call = calls_++;
    if (std::find(failing_.begin(), failing_.end(), call) != failing_.end()) {
      AudioError e = audio_error(AudioErrorKind::model, "scripted run failure");
      e.context = "Failed to run the session";
      return std::unexpected(e);
    }
    std::vector<std::size_t> out;
    const auto step = static_cast<std::size_t>(g_.step);
    for (std::size_t f = 0; (f + 1) * step <= window.size(); ++f) {
      double sum = 0;
      for (std::size_t i = 0; i < step; ++i) sum += window[f * step + i];
      out.push_back(static_cast<std::size_t>(std::lround(std::max(0.0, sum / static_cast<double>(step)))));
    }
    return out;
  }
  FrameGeometry geometry() const override { return g_; }

 private:
  FrameGeometry g_;
  std::vector<int> failing_;
  int calls_ = 0;
};

// "distinct": every piece a new voice (one-hot on the call number); "same": one voice throughout.
class FakeEmbedder final : public SpeakerEmbedder {
 public:
  explicit FakeEmbedder(bool distinct, std::vector<int> failing = {}) : distinct_(distinct), failing_(failing) {}
  std::expected<std::vector<float>, AudioError> compute_embedding(std::span<const float> samples) override {
    inputs.emplace_back(samples.begin(), samples.end());
    const int call = calls_++;
    if (std::find(failing_.begin(), failing_.end(), call) != failing_.end()) {
      return std::unexpected(audio_error(AudioErrorKind::model, "scripted embedding failure"));
    }
    std::vector<float> v(256, 0.0F);
    v[distinct_ ? static_cast<std::size_t>(call) % 256 : 0] = 1;
    return v;
  }
  std::vector<std::vector<float>> inputs;

 private:
  bool distinct_;
  std::vector<int> failing_;
  int calls_ = 0;
};

struct Item {
  bool ok = false;
  SpeechSegment seg;
  std::string error;
};

struct Run {
  std::vector<Item> items;
  FakeEmbedder* embedder = nullptr;
  EmbeddingExtractorHandle extractor;  // owns `embedder`
  EmbeddingManagerHandle manager;
  std::vector<SpeechSegment> segments() const {
    std::vector<SpeechSegment> out;
    for (const auto& i : items)
      if (i.ok) out.push_back(i.seg);
    return out;
  }
};

// Pulls everything, errors included (bounded, so an iterator that never ends fails the test).
Run drain(std::vector<float> samples, std::unique_ptr<SegmentationModel> model, std::unique_ptr<FakeEmbedder> emb,
          std::uint32_t rate = 16000, std::size_t limit = 100) {
  Run run;
  run.embedder = emb.get();
  run.manager = make_embedding_manager(100);
  run.extractor = std::make_shared<SharedEmbeddingExtractor>(std::move(emb));
  SegmentIterator it(samples, rate, std::move(model), run.extractor, run.manager);
  for (std::size_t k = 0; k < limit; ++k) {
    auto next = it.next();
    if (!next) return run;
    Item item;
    item.ok = next->has_value();
    if (item.ok) {
      item.seg = std::move(**next);
    } else {
      item.error = next->error().to_string();
    }
    run.items.push_back(std::move(item));
  }
  ADD_FAILURE() << "the iterator did not end";
  return run;
}

// `n` samples of silence with DC `level` over [from, to).
std::vector<float> dc(std::size_t n, std::vector<std::tuple<std::size_t, std::size_t, float>> spans) {
  std::vector<float> v(n, 0.0F);
  for (const auto& [from, to, level] : spans)
    for (std::size_t i = from; i < to && i < n; ++i) v[i] = level;
  return v;
}

constexpr double kRate = 16000.0;

TEST(Segmentation, FindMaxIndex) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> scores;
    std::size_t want;
  };
  for (const Case& c : {Case{{0.1F, 0.7F, 0.2F}, 1}, Case{{0.5F, 0.5F, 0.1F}, 1}, Case{{0.3F, 0.3F, 0.3F}, 2},
                        Case{{0.9F, nan, 0.1F}, 2}, Case{{0.9F, 0.1F, nan}, 2}, Case{{2.0F}, 0}}) {
    auto got = find_max_index(c.scores);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  auto empty = find_max_index({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "sub_row should not be empty");
}

TEST(Segmentation, RegionsCutIntoPiecesOfAtMostTwoSeconds) {
  struct Case {
    const char* name;
    std::size_t speech;  // samples of speech from the first frame offset on
    std::vector<double> ends;
  };
  // Speech from sample 0; regions start at the first frame offset (721) and the buffer's end
  // closes them, so the region is exactly `speech` samples long.
  for (const Case& c : {Case{"5 s", 80000, {32000, 64000, 80000}}, Case{"4.05 s", 64800, {32000, 64800}},
                        Case{"3.95 s", 63200, {32000, 63200}}}) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 721 + c.speech;
    auto run = drain(dc(n, {{0, n, 1.0F}}), std::make_unique<DcModel>(), std::make_unique<FakeEmbedder>(true));
    const auto segs = run.segments();
    ASSERT_EQ(segs.size(), c.ends.size());
    double start = 721;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_DOUBLE_EQ(segs[i].start, start / kRate);
      EXPECT_DOUBLE_EQ(segs[i].end, (721 + c.ends[i]) / kRate);
      EXPECT_EQ(segs[i].samples.size(), static_cast<std::size_t>(721 + c.ends[i] - start));
      EXPECT_EQ(segs[i].speaker, std::to_string(i + 1));
      EXPECT_EQ(segs[i].sample_rate, 16000U);
      EXPECT_EQ(segs[i].embedding.size(), 256U);
      start = 721 + c.ends[i];
    }
  }
}

TEST(Segmentation, OverlapChangeSplitsFrom1600Samples) {
  // Frames of one sample: speech opens at 0 as one speaker, turns to overlap at `change`.
  for (const std::size_t change : {1599U, 1600U}) {
    SCOPED_TRACE(change);
    const auto samples = dc(20000, {{0, change, 1.0F}, {change, 6000, 4.0F}});
    auto run = drain(samples, std::make_unique<DcModel>(FrameGeometry{1, 0}), std::make_unique<FakeEmbedder>(true));
    const auto segs = run.segments();
    if (change == 1600) {
      ASSERT_EQ(segs.size(), 2U);
      EXPECT_DOUBLE_EQ(segs[0].end, 1600 / kRate);
      EXPECT_DOUBLE_EQ(segs[1].start, 1600 / kRate);
    } else {
      ASSERT_EQ(segs.size(), 1U);
      EXPECT_DOUBLE_EQ(segs[0].start, 0);
    }
    EXPECT_DOUBLE_EQ(segs.back().end, 6000 / kRate);
  }
}

TEST(Segmentation, SameSpeakerMergesAcrossGapsUpTo075) {
  struct Case {
    std::size_t gap;
    std::size_t segments;
  };
  for (const Case c : {Case{12000, 1}, Case{12160, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.gap);
    const std::size_t second = 16000 + c.gap;
    const auto samples = dc(60000, {{0, 16000, 1.0F}, {second, second + 8000, 2.0F}});
    auto run = drain(samples, std::make_unique<DcModel>(FrameGeometry{1, 0}), std::make_unique<FakeEmbedder>(false));
    const auto segs = run.segments();
    ASSERT_EQ(segs.size(), c.segments);
    EXPECT_DOUBLE_EQ(segs.back().end, static_cast<double>(second + 8000) / kRate);
    if (c.segments == 1) {
      // Merged: the first piece's start and embedding, both pieces' samples.
      EXPECT_DOUBLE_EQ(segs[0].start, 0);
      EXPECT_EQ(segs[0].samples.size(), 16000U + 8000U);
      EXPECT_EQ(segs[0].samples.back(), 2.0F);
    }
  }
  // Different speakers never merge, however close.
  const auto samples = dc(60000, {{0, 16000, 1.0F}, {17000, 25000, 2.0F}});
  auto run = drain(samples, std::make_unique<DcModel>(FrameGeometry{1, 0}), std::make_unique<FakeEmbedder>(true));
  ASSERT_EQ(run.segments().size(), 2U);
}

TEST(Segmentation, OffsetsRestartAtEveryWindow) {
  // Speech only in the second window, from its first sample.
  const auto samples = dc(300000, {{160000, 160000 + 270 * 148, 1.0F}});
  auto run = drain(samples, std::make_unique<DcModel>(), std::make_unique<FakeEmbedder>(false));
  const auto segs = run.segments();
  ASSERT_EQ(segs.size(), 1U);
  EXPECT_DOUBLE_EQ(segs[0].start, (160000 + 721) / kRate);
  EXPECT_DOUBLE_EQ(segs[0].end, (160000 + 270 * 148 + 721) / kRate);
}

TEST(Segmentation, SpeechRunningToTheEndIsReturned) {
  // 159999 samples leave one zero of padding: the frames never show the speech end.
  const auto samples = dc(159999, {{0, 159999, 1.0F}});
  auto run = drain(samples, std::make_unique<DcModel>(), std::make_unique<FakeEmbedder>(false));
  const auto segs = run.segments();
  ASSERT_EQ(segs.size(), 1U);
  EXPECT_DOUBLE_EQ(segs[0].start, 721 / kRate);
  EXPECT_DOUBLE_EQ(segs[0].end, 159999 / kRate);
  // Padding always adds at least one zero: an exact number of windows gets one more window.
  for (const auto& [n, padded] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 160000}, {1, 160000}, {159999, 160000}, {160000, 320000}, {480001, 640000}}) {
    SegmentIterator it(std::vector<float>(n, 0.0F), 16000, std::make_unique<DcModel>(), nullptr, nullptr);
    EXPECT_EQ(it.padded_length(), padded) << n;
  }
  SegmentIterator empty({}, 16000, std::make_unique<DcModel>(), nullptr, nullptr);
  EXPECT_EQ(empty.padded_length(), 160000U);
  EXPECT_FALSE(empty.next());
}

TEST(Segmentation, ShortRegionsAreWidenedForTheEmbedding) {
  // One 270-sample frame of speech: 1600 samples from its start, the segment's times unwidened.
  auto samples = dc(40000, {{2700, 2970, 1.0F}});
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] += static_cast<float>(i) * 1e-9F;
  auto run = drain(samples, std::make_unique<DcModel>(), std::make_unique<FakeEmbedder>(false));
  auto segs = run.segments();
  ASSERT_EQ(segs.size(), 1U);
  EXPECT_DOUBLE_EQ(segs[0].start, 3421 / kRate);
  EXPECT_DOUBLE_EQ(segs[0].end, 3691 / kRate);
  ASSERT_EQ(segs[0].samples.size(), 1600U);
  EXPECT_EQ(segs[0].samples.front(), samples[3421]);
  EXPECT_EQ(segs[0].samples.back(), samples[3421 + 1599]);

  // At the end of the padded buffer the widening goes to the left.
  auto tail = dc(159999, {{159800, 159999, 1.0F}});
  run = drain(tail, std::make_unique<DcModel>(FrameGeometry{1, 0}), std::make_unique<FakeEmbedder>(false));
  segs = run.segments();
  ASSERT_EQ(segs.size(), 1U);
  EXPECT_DOUBLE_EQ(segs[0].start, 159800 / kRate);
  ASSERT_EQ(segs[0].samples.size(), 1600U);
  EXPECT_EQ(run.embedder->inputs.at(0).size(), 1600U);
  EXPECT_EQ(segs[0].samples.front(), 0.0F);  // 159999 - 1600 lies in the silence before
  EXPECT_EQ(segs[0].samples.back(), 1.0F);
}

TEST(Segmentation, FailingWindowGivesOneErrorThenGoesOn) {
  {
    auto run = drain(dc(1000, {}), std::make_unique<DcModel>(FrameGeometry{}, std::vector<int>{0}),
                     std::make_unique<FakeEmbedder>(false));
    ASSERT_EQ(run.items.size(), 1U);
    EXPECT_EQ(run.items[0].error, "Failed to run the session: scripted run failure");
  }
  // Window 1 fails, window 2's speech still comes.
  const std::size_t from = 160000 + 270 * 40;
  auto run =
      drain(dc(300000, {{from, from + 270 * 40, 1.0F}}),
            std::make_unique<DcModel>(FrameGeometry{}, std::vector<int>{0}), std::make_unique<FakeEmbedder>(false));
  ASSERT_EQ(run.items.size(), 2U);
  EXPECT_FALSE(run.items[0].ok);
  ASSERT_TRUE(run.items[1].ok);
  EXPECT_DOUBLE_EQ(run.items[1].seg.start, static_cast<double>(from + 721) / kRate);
}

TEST(Segmentation, EmbeddingFailures) {
  // At silence: the region is lost quietly and later speech goes on.
  {
    const auto samples = dc(60000, {{0, 8000, 1.0F}, {30000, 38000, 1.0F}});
    auto run = drain(samples, std::make_unique<DcModel>(FrameGeometry{1, 0}),
                     std::make_unique<FakeEmbedder>(false, std::vector<int>{0}));
    ASSERT_EQ(run.items.size(), 1U);
    ASSERT_TRUE(run.items[0].ok);
    EXPECT_DOUBLE_EQ(run.items[0].seg.start, 30000 / kRate);
  }
  // At an overlap split: one error item, the rest of that window skipped, then the end.
  const auto samples = dc(60000, {{0, 4000, 1.0F}, {4000, 8000, 4.0F}});
  auto run = drain(samples, std::make_unique<DcModel>(FrameGeometry{1, 0}),
                   std::make_unique<FakeEmbedder>(false, std::vector<int>{0}));
  ASSERT_EQ(run.items.size(), 1U);
  EXPECT_EQ(run.items[0].error, "speaker embedding extraction failed: scripted embedding failure");
}

TEST(Segmentation, NoRegistrySpeakerGivesQuestionMark) {
  auto extractor = std::make_shared<SharedEmbeddingExtractor>(std::make_unique<FakeEmbedder>(false));
  const auto samples = dc(20000, {{0, 4000, 1.0F}});
  SegmentIterator it(samples, 16000, std::make_unique<DcModel>(FrameGeometry{1, 0}), extractor,
                     make_embedding_manager(0));
  auto first = it.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->speaker, "?");
  EXPECT_FALSE(it.next());
}

TEST(Segmentation, StandInModelThroughOnnxRuntime) {
  const char* dir = std::getenv("VISTREL_SPEAKER_TEST_MODELS");
  ASSERT_NE(dir, nullptr);
  const std::filesystem::path model = std::filesystem::path(dir) / "segmentation-3.0.onnx";
  auto extractor = std::make_shared<SharedEmbeddingExtractor>(std::make_unique<FakeEmbedder>(true));
  // The same DC-coded buffer as the window test, through the real model run.
  const auto samples = dc(300000, {{0, 270 * 130, 1.0F}, {160000, 160000 + 270 * 148, 5.0F}});
  auto it = get_segments(samples, 16000, model, extractor, make_embedding_manager(100));
  ASSERT_TRUE(it) << it.error().to_string();
  std::vector<SpeechSegment> segs;
  while (auto next = (*it)->next()) {
    ASSERT_TRUE(*next) << next->error().to_string();
    segs.push_back(std::move(**next));
  }
  ASSERT_EQ(segs.size(), 4U);  // 2 s + 0.19 s, then 2 s + 0.5 s
  EXPECT_DOUBLE_EQ(segs[0].start, 721 / kRate);
  EXPECT_DOUBLE_EQ(segs[0].end, (32000 + 721) / kRate);
  EXPECT_DOUBLE_EQ(segs[1].end, (270 * 130 + 721) / kRate);
  EXPECT_DOUBLE_EQ(segs[2].start, (160000 + 721) / kRate);
  EXPECT_DOUBLE_EQ(segs[3].end, (160000 + 270 * 148 + 721) / kRate);

  auto missing = get_segments(samples, 16000, std::filesystem::path(dir) / "absent.onnx", extractor, nullptr);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(get_segments(samples, 0, model, extractor, nullptr));
}

}  // namespace
}  // namespace vistrel::audio::speaker
