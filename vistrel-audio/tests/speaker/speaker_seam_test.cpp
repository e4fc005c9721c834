#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include <gtest/gtest.h>

#include "vistrel/audio/speaker/models.hpp"
#include "vistrel/audio/speaker/prepare_segments.hpp"
#include "vistrel/audio/speaker/segment.hpp"
#include "vistrel/audio/vad/shared_vad.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::audio::speaker {
namespace {

namespace fs = std::filesystem;

// Speech wherever a frame is loud.
class LoudVad final : public VadEngine {
 public:
  std::expected<bool, AudioError> is_voice(std::span<const float> f) override { return loud(f); }
  std::expected<SpeechStatus, AudioError> speech_status(std::span<const float> f) override {
    return loud(f) ? SpeechStatus::Speech : SpeechStatus::Silence;
  }
  void set_speech_threshold(std::optional<float>) override {}
  static bool loud(std::span<const float> f) {
    return std::any_of(f.begin(), f.end(), [](float s) { return std::fabs(s) > 0.05F; });
  }
};

// A "voice": a DC level (the stand-in segmentation's speech class) under an amplitude-modulated
// tone (the stand-in embedding's voice), faded in and out over 50 ms.
void add_voice(std::vector<float>& v, double from_s, double to_s, double pitch, double rate) {
  const auto from = static_cast<std::size_t>(from_s * 16000);
  const auto to = static_cast<std::size_t>(to_s * 16000);
  for (std::size_t i = from; i < to; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double fade = std::min({1.0, (t - from_s) / 0.05, (to_s - t) / 0.05});
    const double envelope = 1.0 + 0.9 * std::sin(2 * std::numbers::pi * rate * t);
    v[i] = static_cast<float>(fade * (1.0 + 0.25 * envelope / 1.9 * std::sin(2 * std::numbers::pi * pitch * t)));
  }
}

struct Models {
  vistrel::testing::TempDir home{"speaker-seam"};
  vistrel::testing::ScopedEnv cache{"XDG_CACHE_HOME", (home.path() / "cache").string()};
  fs::path folder = home.path() / "cache" / "vistrel" / "models";

  Models() {
    const char* dir = std::getenv("VISTREL_SPEAKER_TEST_MODELS");
    if (dir == nullptr) throw std::runtime_error("VISTREL_SPEAKER_TEST_MODELS is not set");
    fs::create_directories(folder);
    for (const char* name : {"segmentation-3.0.onnx", "wespeaker_en_voxceleb_CAM++.onnx"}) {
      fs::copy_file(fs::path(dir) / name, folder / name);
    }
  }
};

TEST(SpeakerSeam, PrepareSegmentsLabelsVoicesThroughTheStandIns) {
  Models models;
  db::test::TestRuntime rt;
  LoadOptions once;
  once.wait_limit = std::chrono::milliseconds(0);
  auto seg = rt.run(load_speaker_model(SpeakerModelKind::Segmentation, once));
  ASSERT_TRUE(seg) << seg.error().to_string();
  EXPECT_EQ(seg->path, models.folder / "segmentation-3.0.onnx");
  auto emb = rt.run(load_speaker_model(SpeakerModelKind::Embedding, once));
  ASSERT_TRUE(emb) << emb.error().to_string();
  auto extractor = EmbeddingExtractor::from_session(std::move(emb->session));
  ASSERT_TRUE(extractor) << extractor.error().to_string();

  auto registry = make_embedding_manager(100);
  auto seam = std::make_shared<SpeakerSegmentation>(std::make_shared<SharedEmbeddingExtractor>(std::move(*extractor)),
                                                    registry);
  ASSERT_TRUE(seam->has_extractor());

  // Mostly silence, so that the level normalisation leaves the DC above one half.
  std::vector<float> chunk(60 * 16000, 0.0F);
  add_voice(chunk, 2.0, 4.0, 300, 5);
  add_voice(chunk, 6.0, 8.0, 5000, 3);
  add_voice(chunk, 12.0, 14.0, 300, 5);

  SharedVadEngine vad(std::make_unique<LoudVad>());
  SegmentationInputs inputs{seg->path, seam};
  auto got = rt.run(prepare_segments(chunk, AudioDevice{"Mic", DeviceType::Input}, vad, inputs, false));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->has_speech);
  ASSERT_EQ(got->segments.size(), 3U);
  const char* want[] = {"1", "2", "1"};
  const double starts[] = {2.0, 6.0, 12.0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& s = got->segments[i];
    EXPECT_EQ(s.speaker, want[i]);
    EXPECT_NEAR(s.start, starts[i], 0.1);
    EXPECT_NEAR(s.end, starts[i] + 2.0, 0.1);
    EXPECT_EQ(s.embedding.size(), 512U);
    EXPECT_EQ(s.sample_rate, 16000U);
  }
  const std::lock_guard lock(registry->mutex);
  EXPECT_EQ(registry->manager.size(), 2U);
  EXPECT_EQ(registry->manager.count(1), 2U);
  // The voices stand well apart under the stand-in, so the labels above do not ride on the threshold.
  EXPECT_LT(cosine_similarity(got->segments[0].embedding, got->segments[1].embedding), 0.2F);
}

TEST(SpeakerSeam, ExtractorErrorsAndMissingModel) {
  Models models;
  auto extractor = EmbeddingExtractor::open(models.folder / "wespeaker_en_voxceleb_CAM++.onnx");
  ASSERT_TRUE(extractor) << extractor.error().to_string();
  auto ok = (*extractor)->compute_embedding(std::vector<float>(1600, 0.1F));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 512U);
  auto short_piece = (*extractor)->compute_embedding(std::vector<float>(399, 0.1F));
  ASSERT_FALSE(short_piece);
  EXPECT_EQ(short_piece.error().to_string(),
            "compute_fbank failed: The frames array is empty. No features to compute.");

  // The segmentation model file is opened per chunk: a missing one fails the start.
  SpeakerSegmentation seam(std::make_shared<SharedEmbeddingExtractor>(std::move(*extractor)), nullptr);
  auto none = seam.segment(std::vector<float>(16000, 0.0F), models.folder / "missing.onnx");
  EXPECT_FALSE(none);
  // The embedding model is no segmentation model's stand-in: its output is not "output" but the
  // only one, and its input shape refuses the window.
  auto wrong = seam.segment(std::vector<float>(16000, 0.0F), models.folder / "wespeaker_en_voxceleb_CAM++.onnx");
  ASSERT_TRUE(wrong);
  auto first = (*wrong)->next();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().to_string().starts_with("Failed to run the session: ")) << first->error().to_string();
  EXPECT_FALSE((*wrong)->next());
}

}  // namespace
}  // namespace vistrel::audio::speaker
