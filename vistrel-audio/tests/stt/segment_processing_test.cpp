#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/testing/http_peer.hpp"
#include "vistrel/audio/transcription/stt.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::audio {
namespace {

namespace fs = std::filesystem;
using db::test::TestRuntime;

// Speech wherever a frame is loud; records every threshold change.
class ScriptedVad final : public VadEngine {
 public:
  std::expected<bool, AudioError> is_voice(std::span<const float> f) override { return loud(f); }
  std::expected<SpeechStatus, AudioError> speech_status(std::span<const float> f) override {
    ++frames;
    return loud(f) ? SpeechStatus::Speech : SpeechStatus::Silence;
  }
  void set_speech_threshold(std::optional<float> t) override { thresholds.push_back(t); }
  static bool loud(std::span<const float> f) {
    for (float s : f)
      if (std::fabs(s) > 0.05F) return true;
    return false;
  }
  int frames = 0;
  std::vector<std::optional<float>> thresholds;
};

// Segments from a script; an error entry fails that step.
class ScriptedSegmenter final : public SpeakerSegmenter {
 public:
  struct Source final : SpeechSegmentSource {
    std::vector<std::expected<SpeechSegment, AudioError>> left;
    std::optional<std::expected<SpeechSegment, AudioError>> next() override {
      if (left.empty()) return std::nullopt;
      auto v = std::move(left.front());
      left.erase(left.begin());
      return v;
    }
  };
  bool extractor = true;
  std::vector<std::expected<SpeechSegment, AudioError>> script;
  bool has_extractor() const override { return extractor; }
  std::expected<std::unique_ptr<SpeechSegmentSource>, AudioError> segment(std::span<const float>,
                                                                          const fs::path&) override {
    auto s = std::make_unique<Source>();
    s->left = script;
    return s;
  }
};

SpeechSegment speaker_segment(double start, double end, const char* speaker) {
  SpeechSegment s;
  s.start = start;
  s.end = end;
  s.samples.assign(static_cast<std::size_t>((end - start) * 16000), 0.2F);
  s.speaker = speaker;
  s.embedding = {1.0F, 2.0F};
  return s;
}

// `speech` seconds of a loud tone after `quiet` seconds of silence.
std::vector<float> chunk(double quiet, double speech) {
  std::vector<float> v(static_cast<std::size_t>(quiet * 16000), 0.0F);
  for (std::size_t i = 0; i < static_cast<std::size_t>(speech * 16000); ++i) v.push_back(i % 2 ? 0.3F : -0.3F);
  return v;
}

struct Run {
  std::expected<void, AudioError> done;
  std::vector<TranscriptionResult> results;
};

struct Road {
  vistrel::testing::TempDir dir;
  TestRuntime rt;
  std::shared_ptr<SharedVadEngine> vad = std::make_shared<SharedVadEngine>(std::make_unique<ScriptedVad>());
  std::shared_ptr<AudioMetrics> metrics = AudioMetrics::create();
  std::string output_folder = dir.path().string();
  ScriptedVad& scripted() { return static_cast<ScriptedVad&>(*vad->engine); }

  Run run(std::vector<float> samples, DeviceType type, SegmentationInputs seg = {},
          std::optional<std::string> persisted = std::nullopt) {
    TranscriptionEngine engine = DisabledEngine{};
    return run_with(engine, std::move(samples), type, std::move(seg), std::move(persisted));
  }
  Run run_with(TranscriptionEngine& engine, std::vector<float> samples, DeviceType type, SegmentationInputs seg,
               std::optional<std::string> persisted) {
    auto body = [&]() -> boost::asio::awaitable<Run> {
      auto [tx, rx] = runtime::mpsc::channel<TranscriptionResult>(200);
      AudioInputJob job;
      job.input = AudioInput(std::make_shared<const std::vector<float>>(std::move(samples)),
                             std::make_shared<const AudioDevice>(AudioDevice{"Mic", type}), 1700000000, 16000, 1);
      job.segmentation = std::move(seg);
      job.persisted_path = persisted;
      job.vad = vad;
      job.output_folder = output_folder;
      job.results = std::make_shared<ResultsSender>(std::move(tx));
      job.metrics = metrics;
      auto done = co_await process_audio_input(job, engine);  // named: Run is an aggregate (GCC 12)
      Run out{std::move(done), {}};
      job.results.reset();
      while (auto r = co_await rx.recv()) out.results.push_back(std::move(*r));
      co_return out;
    };
    return rt.run(body());
  }
};

TEST(SegmentProcessing, SilenceIsRejectedAndWritesNothing) {
  Road road;
  auto got = road.run(std::vector<float>(32000, 0.0F), DeviceType::Input);
  ASSERT_TRUE(got.done);
  EXPECT_TRUE(got.results.empty());
  EXPECT_EQ(road.metrics->vad_rejected.load(), 1u);
  EXPECT_EQ(road.metrics->speech_ratio_sum_milli.load(), 0u);
  EXPECT_TRUE(fs::is_empty(road.dir.path()));
  EXPECT_TRUE(road.scripted().thresholds.empty());  // a microphone's detector is left as configured
}

TEST(SegmentProcessing, SpeechRatioGate) {
  // 20 frames of 100 ms; 0.02 is not enough, above it is.
  set_min_speech_ratio(0.1F);
  struct Case {
    const char* name;
    double speech_secs;
    bool sent;
  };
  for (const Case& c : {Case{"ratio equal to the minimum", 0.2, false}, Case{"ratio above it", 0.3, true}}) {
    SCOPED_TRACE(c.name);
    Road road;
    auto got = road.run(chunk(2.0 - c.speech_secs, c.speech_secs), DeviceType::Input, {}, "persisted.mp4");
    ASSERT_TRUE(got.done);
    EXPECT_EQ(got.results.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(road.scripted().frames, 20);
  }
  set_min_speech_ratio(0.02F);
}

TEST(SegmentProcessing, FallbackSegmentAndOutputThreshold) {
  Road road;
  auto got = road.run(chunk(1.0, 1.5), DeviceType::Output, {}, "persisted.mp4");
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.results.size(), 1u);
  const auto& r = got.results[0];
  EXPECT_EQ(r.start_time, 0.0);
  EXPECT_EQ(r.end_time, 2.5);
  EXPECT_TRUE(r.speaker_embedding.empty());
  EXPECT_EQ(r.path, "persisted.mp4");
  EXPECT_EQ(r.transcription, std::optional<std::string>(""));  // the disabled engine
  EXPECT_EQ(r.input.sample_rate, 16000u);
  EXPECT_EQ(r.input.capture_timestamp, 1700000000u);
  EXPECT_EQ(road.metrics->vad_passed.load(), 1u);
  EXPECT_EQ(road.scripted().thresholds, (std::vector<std::optional<float>>{0.15F, std::nullopt}));

  // No extractor: the fallback too, whatever the segmenter would say.
  auto segmenter = std::make_shared<ScriptedSegmenter>();
  segmenter->extractor = false;
  segmenter->script = {speaker_segment(0, 1, "1")};
  auto fallback = road.run(chunk(0, 1.0), DeviceType::Input, {"model.onnx", segmenter}, "p.mp4");
  ASSERT_EQ(fallback.results.size(), 1u);
  EXPECT_TRUE(fallback.results[0].speaker_embedding.empty());
}

TEST(SegmentProcessing, SpeakerSegmentsPastTheChannelSize) {
  Road road;
  auto segmenter = std::make_shared<ScriptedSegmenter>();
  for (int i = 0; i < 150; ++i) segmenter->script.push_back(speaker_segment(i * 0.1, i * 0.1 + 0.1, "1"));
  auto got = road.run(chunk(0, 15.0), DeviceType::Input, {"model.onnx", segmenter}, "p.mp4");
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.results.size(), 150u);  // a bounded channel of 100 filled before draining would hang
  EXPECT_DOUBLE_EQ(got.results[42].start_time, 4.2);
  EXPECT_EQ(got.results[42].speaker_embedding, (std::vector<float>{1.0F, 2.0F}));

  segmenter->script = {speaker_segment(0, 1, "1"),
                       std::unexpected(audio_error(AudioErrorKind::model, "Failed to run the session"))};
  auto logs = vistrel::testing::LogCapture::install();
  auto failed = road.run(chunk(0, 2.0), DeviceType::Input, {"model.onnx", segmenter}, "p.mp4");
  ASSERT_FALSE(failed.done);
  EXPECT_EQ(failed.done.error().message, "Failed to run the session");
  EXPECT_TRUE(failed.results.empty());  // segments already produced are dropped untranscribed
  EXPECT_TRUE(logs->contains("failed to get segment: Failed to run the session"));
}

TEST(SegmentProcessing, FailedChunkWriteKeepsThePath) {
  Road road;
  road.output_folder = road.dir.file("no/such/folder");  // ffmpeg cannot write there
  auto logs = vistrel::testing::LogCapture::install();
  auto got = road.run(chunk(0, 1.0), DeviceType::Input);
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].path, road.output_folder + "/Mic (input)_2023-11-14_22-13-20.mp4") << got.results[0].path;
  EXPECT_EQ(road.metrics->process_errors.load(), 1u);
  EXPECT_TRUE(logs->contains("Error writing audio to file: ")) << logs->dump();
}

// The cloud engine keeps its speaker segments: moved to chunk time, vocabulary applied to them too;
// a near-silent segment makes no request.
TEST(SegmentProcessing, CloudSpeakerSegments) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::parse(R"({"results":{"channels":[{"alternatives":[
      {"transcript":"teh tehran","words":[{"word":"teh","start":0.0,"end":0.5,"speaker":0},
                                         {"word":"tehran","start":0.6,"end":1.2,"speaker":0}]}]}]}})");
  testing::HttpPeer peer(
      [&](const testing::RecordedRequest&) { return testing::http_reply(200, "OK", answer.dump()); });
  TranscriptionEngine cloud =
      DeepgramEngine{{peer.url("/v1/listen"), "k", "Token"}, {}, {{"teh", "the"}, {"kept", std::nullopt}}};
  Road road;
  auto segmenter = std::make_shared<ScriptedSegmenter>();
  segmenter->script = {speaker_segment(0, 1.5, "1"), speaker_segment(12.5, 14.0, "2")};
  auto quiet = speaker_segment(14.0, 15.0, "3");
  std::fill(quiet.samples.begin(), quiet.samples.end(), 0.001F);
  segmenter->script.push_back(quiet);
  auto got = road.run_with(cloud, chunk(0, 15.0), DeviceType::Input, {"model.onnx", segmenter}, "p.mp4");
  ASSERT_TRUE(got.done);
  ASSERT_EQ(got.results.size(), 3u);
  EXPECT_EQ(peer.requests().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& r = got.results[i];
    EXPECT_EQ(r.transcription, std::optional<std::string>("the theran"));
    EXPECT_EQ(r.diarization_provider, std::optional<std::string>("deepgram"));
    ASSERT_EQ(r.diarization_segments.size(), 1u);
    EXPECT_EQ(r.diarization_segments[0].transcription, "the theran");
    const double shift = i == 0 ? 0.0 : 12.5;
    EXPECT_DOUBLE_EQ(r.diarization_segments[0].start_time, shift);
    EXPECT_DOUBLE_EQ(r.diarization_segments[0].end_time, shift + 1.2);
  }
  EXPECT_EQ(got.results[2].transcription, std::optional<std::string>(""));
  EXPECT_FALSE(got.results[2].diarization_provider);
  EXPECT_TRUE(got.results[2].diarization_segments.empty());
}

}  // namespace
}  // namespace vistrel::audio
