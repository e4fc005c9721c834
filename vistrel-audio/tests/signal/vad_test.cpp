#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "vistrel/audio/vad/silero.hpp"
#include "vistrel/audio/vad/vad_engine.hpp"

#include "signal_fixtures.hpp"

namespace vistrel::audio {
namespace {

using namespace testing;

TEST(VadWebRtc, FrameLengths) {
  auto vad = WebRtcVadEngine::create();
  ASSERT_TRUE(vad);
  struct Case {
    std::size_t n;
    bool ok;
  };
  // 1600 samples (100 ms at 16 kHz) is what the audio handler sends.
  for (const Case c : {Case{0, false},
                       {100, false},
                       {159, false},
                       {160, true},
                       {240, true},
                       {320, true},
                       {480, true},
                       {1000, true},
                       {1600, true},
                       {16000, true}}) {
    SCOPED_TRACE(c.n);
    std::vector<float> frame(c.n, 0.0f);
    auto r = (*vad)->speech_status(frame);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, "WebRTC VAD error: ()");
    }
  }
}

TEST(VadWebRtc, TellsSpeechFromSilence) {
  auto vad = WebRtcVadEngine::create();
  ASSERT_TRUE(vad);
  (*vad)->set_speech_threshold(0.99f);  // no effect on this engine
  const auto& speech = speech_16k();
  ASSERT_GT(speech.size(), 16000u * 3);
  int speech_frames = 0, frames = 0;
  for (std::size_t at = 0; at + 1600 <= speech.size(); at += 1600, ++frames) {
    auto r = (*vad)->speech_status(std::span(speech).subspan(at, 1600));
    ASSERT_TRUE(r);
    EXPECT_NE(*r, SpeechStatus::Undecided);
    speech_frames += *r == SpeechStatus::Speech;
  }
  EXPECT_GT(speech_frames * 2, frames) << speech_frames << " of " << frames;
  const std::vector<float> silence(1600, 0.0f);
  for (int i = 0; i < 20; ++i) {
    auto r = (*vad)->is_voice(silence);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(VadWebRtc, SampleConversionSaturates) {
  EXPECT_EQ(to_i16_sample(1.5f), 32767);
  EXPECT_EQ(to_i16_sample(-2.0f), -32768);
  EXPECT_EQ(to_i16_sample(0.5f), 16383);
  EXPECT_EQ(to_i16_sample(-0.5f), -16383);
  EXPECT_EQ(to_i16_sample(std::numeric_limits<float>::quiet_NaN()), 0);
}

SileroVad graph_vad(const char* graph) {
  auto runner = SileroRunner::create(onnx_graphs() / graph);
  if (!runner) throw std::runtime_error(runner.error().message);
  return SileroVad(std::move(*runner));
}

// A frame whose probability under vad_first.onnx is `p` (its first sample).
std::vector<float> frame_with(float p, std::size_t n = 512) {
  std::vector<float> f(n, 0.0f);
  f[0] = p;
  return f;
}

TEST(VadSilero, WindowVerdicts) {
  using S = SpeechStatus;
  struct Step {
    float p;
    S want;
    std::optional<std::optional<float>> threshold = std::nullopt;  // set before this frame
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the first two frames are never speech",
       {{0.9f, S::Undecided}, {0.9f, S::Undecided}, {0.9f, S::Speech}, {0.9f, S::Speech}}},
      {"one loud frame after quiet ones is silence; the third within ten is speech",
       {{0.1f, S::Silence},
        {0.1f, S::Silence},
        {0.1f, S::Silence},
        {0.9f, S::Silence},
        {0.1f, S::Silence},
        {0.9f, S::Silence},
        {0.9f, S::Speech}}},
      {"a speech verdict with a quiet current frame is silence",
       {{0.9f, S::Undecided}, {0.9f, S::Undecided}, {0.9f, S::Speech}, {0.1f, S::Silence}}},
      {"probability equal to the threshold is not above it; 0.35 is neither speech nor quiet",
       {{0.5f, S::Undecided}, {0.5f, S::Undecided}, {0.5f, S::Undecided}, {0.35f, S::Undecided}}},
      {"five of ten quiet is undecided, six is silence",
       {{0.4f, S::Undecided},
        {0.4f, S::Undecided},
        {0.4f, S::Undecided},
        {0.4f, S::Undecided},
        {0.4f, S::Undecided},
        {0.1f, S::Undecided},
        {0.1f, S::Undecided},
        {0.1f, S::Undecided},
        {0.1f, S::Undecided},
        {0.1f, S::Undecided},
        {0.1f, S::Silence}}},
      {"a lower threshold counts the stored probabilities again, and unsetting it restores 0.5",
       {{0.2f, S::Silence},
        {0.2f, S::Silence},
        {0.2f, S::Speech, std::optional<float>(0.15f)},
        {0.2f, S::Silence, std::optional<float>()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vad = graph_vad("vad_first.onnx");
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.threshold) vad.set_speech_threshold(*s.threshold);
      auto r = vad.speech_status(frame_with(s.p));
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, s.want) << "frame " << i << " p=" << s.p;
    }
  }
}

TEST(VadSilero, IsVoiceNeedsALoudFrameAndASpeechVerdict) {
  auto vad = graph_vad("vad_first.onnx");
  std::vector<bool> got;
  for (float p : {0.9f, 0.9f, 0.9f, 0.2f, 0.9f}) got.push_back(*vad.is_voice(frame_with(p)));
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, true}));
}

// The model sees the previous window's last 64 samples before each window, a frame is cut to (or
// padded up to) 512 samples, and the recurrent state runs on from call to call.
TEST(VadSilero, ContextFramingAndState) {
  auto runner = SileroRunner::create(onnx_graphs() / "vad_context.onnx");
  ASSERT_TRUE(runner) << runner.error().message;
  std::array<float, 512> w{};
  w[448] = 0.7f;                         // the first sample of this window's last 64
  EXPECT_EQ(*runner->compute(w), 0.0f);  // first window: zero context
  w.fill(0.0f);
  EXPECT_FLOAT_EQ(*runner->compute(w), 0.7f);

  // Under this graph a frame's probability is sample 448 of the window before it. Long frames
  // are judged on their first 512 samples, short ones padded with zeros: loud samples beyond 512
  // or after 100 never reach the model.
  for (std::size_t n : {1600u, 100u}) {
    SCOPED_TRACE(n);
    auto vad = graph_vad("vad_context.onnx");
    std::vector<float> frame(n, 0.9f);
    if (n > 512) std::fill_n(frame.begin(), 512, 0.1f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(*vad.speech_status(frame), SpeechStatus::Silence) << i;
  }
  auto vad = graph_vad("vad_context.onnx");
  std::vector<float> loud(512, 0.9f);
  std::vector<SpeechStatus> got;
  for (int i = 0; i < 4; ++i) got.push_back(*vad.speech_status(loud));
  EXPECT_EQ(got, (std::vector<SpeechStatus>{SpeechStatus::Silence, SpeechStatus::Undecided, SpeechStatus::Undecided,
                                            SpeechStatus::Speech}));

  auto state = SileroRunner::create(onnx_graphs() / "vad_state.onnx");
  ASSERT_TRUE(state);
  std::vector<float> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(*state->compute(w));
  EXPECT_EQ(seen, (std::vector<float>{0.0f, 0.125f, 0.25f, 0.375f}));
}

TEST(VadSilero, AGarbageModelIsAnOnnxRuntimeError) {
  const auto bad = suite_dir() / "garbage.onnx";
  std::ofstream(bad) << "not a model at all";
  auto runner = SileroRunner::create(bad);
  ASSERT_FALSE(runner);
  EXPECT_TRUE(runner.error().from_onnx_runtime);
}

TEST(VadSilero, TheRealModelHearsSpeechAndNotSilence) {
  auto runner = SileroRunner::create(real_silero_model());
  ASSERT_TRUE(runner) << runner.error().message;
  SileroVad vad(std::move(*runner));
  const auto& speech = speech_16k();
  int speech_frames = 0;
  for (std::size_t at = 0; at + 512 <= speech.size(); at += 512) {
    auto r = vad.speech_status(std::span(speech).subspan(at, 512));
    ASSERT_TRUE(r) << r.error().message;
    speech_frames += *r == SpeechStatus::Speech;
  }
  EXPECT_GT(speech_frames, static_cast<int>(speech.size() / 512 / 3));

  auto quiet_runner = SileroRunner::create(real_silero_model());
  SileroVad quiet(std::move(*quiet_runner));
  std::vector<float> silence(512, 0.0f);
  for (int i = 0; i < 30; ++i) {
    auto r = quiet.speech_status(silence);
    ASSERT_TRUE(r);
    EXPECT_NE(*r, SpeechStatus::Speech) << i;
  }
  EXPECT_EQ(*quiet.speech_status(silence), SpeechStatus::Silence);
}

}  // namespace
}  // namespace vistrel::audio
