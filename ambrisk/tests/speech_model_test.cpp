#include "vistrel/ambrisk/speech_model.hpp"

#include <numeric>

#include <gtest/gtest.h>

namespace vistrel::ambrisk {
namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.5f - 3.0f;
  return v;
}

TEST(Resample, UpsamplingInterpolatesHalfwayAndRepeatsTheLastSample) {
  const auto in = ramp(9);
  auto out = resample_linear_16k(in.data(), in.size(), 8000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 18u);
  for (std::size_t j = 0; j < in.size(); ++j) {
    EXPECT_EQ((*out)[2 * j], in[j]) << j;
    const float next = j + 1 < in.size() ? in[j + 1] : in[j];
    EXPECT_FLOAT_EQ((*out)[2 * j + 1], (in[j] + next) / 2) << j;
  }
}

TEST(Resample, DownsamplingTakesEveryThirdSampleAndRoundsTheLengthUp) {
  std::vector<float> in(48000);
  std::iota(in.begin(), in.end(), 0.0f);
  auto out = resample_linear_16k(in.data(), in.size(), 48000);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 16000u);
  for (std::size_t i = 0; i < out->size(); i += 997) EXPECT_EQ((*out)[i], in[3 * i]) << i;
  EXPECT_EQ(out->back(), in[3 * 15999]);

  // 441 samples at 44.1 kHz: the ratio times n is 160 exactly, so no extra sample.
  const auto cd = ramp(441);
  auto cd_out = resample_linear_16k(cd.data(), cd.size(), 44100);
  ASSERT_TRUE(cd_out);
  EXPECT_EQ(cd_out->size(), 160u);
  // Lengths that do not divide round up: 10 samples at 48 kHz give ceil(3.33) = 4.
  auto short_out = resample_linear_16k(cd.data(), 10, 48000);
  ASSERT_TRUE(short_out);
  EXPECT_EQ(short_out->size(), 4u);
  EXPECT_EQ((*short_out)[3], cd[9]);
}

TEST(Resample, EmptyInputAndRateZero) {
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 1u}) {
    auto out = resample_linear_16k(nullptr, 0, rate);
    ASSERT_TRUE(out) << rate;
    EXPECT_TRUE(out->empty()) << rate;
  }
  const auto in = ramp(4);
  auto zero = resample_linear_16k(in.data(), in.size(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, SpeechModelErrorKind::Other);
  EXPECT_EQ(zero.error().message, "invalid sample rate: 0");
}

TEST(SpeechModelError, EachKindShowsItsMessageWithThePayload) {
  struct Case {
    SpeechModelErrorKind kind;
    const char* message;
  };
  for (auto [kind, message] : {Case{SpeechModelErrorKind::Onnx, "onnx runtime: boom"},
                               Case{SpeechModelErrorKind::ModelNotFound, "model not found: boom"},
                               Case{SpeechModelErrorKind::NotCached, "model not in Hugging Face cache yet: boom"},
                               Case{SpeechModelErrorKind::DownloadFailed, "download failed: boom"},
                               Case{SpeechModelErrorKind::Other, "boom"}}) {
    const auto e = speech_model_error(kind, "boom");
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.payload, "boom");
    EXPECT_EQ(fmt::format("{}", runtime::with_context(e, "loading")), std::string("loading: ") + message);
  }
}

}  // namespace
}  // namespace vistrel::ambrisk
