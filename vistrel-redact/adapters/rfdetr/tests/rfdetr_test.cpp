// The RF-DETR detector against stand-in models (constant outputs, one that reads its input): the
// input side, the decoding of queries into pixel boxes, the outputs it refuses, the pinned digest.
#include "vistrel/redact/rfdetr.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <png.h>

#include "vistrel/redact/image/codec.hpp"
#include "vistrel/redact/models/model_files.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::redact {
namespace {

namespace fs = std::filesystem;
using image::RgbImage;

fs::path fixture(std::string_view name) {
  const char* dir = std::getenv("VISTREL_RFDETR_FIXTURES");
  return fs::path(dir ? dir : "fixtures/rfdetr") / name;
}

std::string message_of(const RedactError& e) { return e.to_string(); }

RgbImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  RgbImage img{w, h, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

std::vector<std::uint8_t> jpeg(const RgbImage& img) { return *image::encode_rgb(img, image::ImageFormat::jpeg, 90); }

std::shared_ptr<RfDetrDetector> load(std::string_view name, std::uint32_t side = 0, float threshold = 0.5f) {
  auto det = rfdetr_load(RfDetrConfig{fixture(name), side, threshold});
  if (!det) ADD_FAILURE() << name << ": " << message_of(det.error());
  return det ? *det : nullptr;
}

TEST(RfDetr, InputSideComesFromTheConfigurationOrTheFirstInputsDescription) {
  struct Case {
    std::string_view model;
    std::uint32_t configured;
    std::uint32_t side;
  } cases[] = {
      {"standin.onnx", 0, 384},    {"side_512.onnx", 0, 512},     {"side_640.onnx", 0, 384},
      {"side_1320.onnx", 0, 320},  {"side_384x512.onnx", 0, 384}, {"side_dynamic.onnx", 0, 384},
      {"side_512.onnx", 640, 640},
  };
  for (const auto& c : cases) {
    auto det = load(c.model, c.configured);
    ASSERT_TRUE(det);
    EXPECT_EQ(det->input_side(), c.side) << c.model << " configured " << c.configured;
  }
  EXPECT_EQ(resolve_input_side(0, ""), 384u);
  EXPECT_EQ(resolve_input_side(0, "shape [1, 3, 51, 2]"), 384u);
}

TEST(RfDetr, IntraOpThreadsAreHalfTheProcessors) {
  const std::pair<unsigned, int> cases[] = {{8, 4}, {3, 1}, {2, 1}, {1, 1}, {0, 2}};
  for (auto [cpus, threads] : cases) EXPECT_EQ(rfdetr_intra_threads(cpus), threads) << cpus;
}

TEST(RfDetr, LoadFailures) {
  testing::TempDir dir;
  auto missing = rfdetr_load(RfDetrConfig{dir.path() / "none.onnx", 0, 0.5f});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<RedactError::Unavailable>(missing.error().kind));
  EXPECT_EQ(message_of(missing.error()), "redactor unavailable: RF-DETR model not found at " + dir.file("none.onnx"));

  std::ofstream(dir.file("garbage.onnx")) << "not a model";
  auto garbage = rfdetr_load(RfDetrConfig{dir.path() / "garbage.onnx", 0, 0.5f});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(std::holds_alternative<RedactError::Runtime>(garbage.error().kind));
  EXPECT_NE(message_of(garbage.error()).find("rfdetr session creation: "), std::string::npos)
      << message_of(garbage.error());
}

// The screenshot's own pixels, not the model's N x N grid: (0.25, 0.5, 0.125, 0.25) on 1920 x 1080.
TEST(RfDetr, BoxesComeBackInTheImagesPixelsInQueryOrder) {
  auto det = load("standin.onnx");
  ASSERT_TRUE(det);
  const auto bytes = jpeg(solid(1920, 1080, 0, 0, 0));
  auto found = det->detect_blocking(bytes, "shot.jpg");
  ASSERT_TRUE(found) << message_of(found.error());
  ASSERT_EQ(found->size(), 2u);  // query 2's only high logit is the unused 13th
  const auto& secret = (*found)[0];
  EXPECT_EQ(secret.category, RedactionCategory::Secret);
  EXPECT_EQ(std::tuple(secret.x, secret.y, secret.width, secret.height), std::tuple(360u, 405u, 240u, 270u));
  EXPECT_NEAR(secret.score, 1.0f / (1.0f + std::exp(-5.0f)), 1e-6);
  const auto& person = (*found)[1];
  EXPECT_EQ(person.category, RedactionCategory::Person);
  EXPECT_EQ(std::tuple(person.x, person.y, person.width, person.height), std::tuple(1320u, 202u, 240u, 135u));
}

TEST(RfDetr, DetectRunsOnTheBlockingPoolAndConcurrentCallsAgree) {
  auto det = load("standin.onnx");
  ASSERT_TRUE(det);
  auto rt = runtime::Runtime::create();
  ASSERT_TRUE(rt);
  const auto bytes = jpeg(solid(64, 48, 10, 20, 30));
  auto both = (*rt)->block_on(
      [](std::shared_ptr<RfDetrDetector> d,
         const std::vector<std::uint8_t>& b) -> boost::asio::awaitable<std::pair<std::size_t, std::size_t>> {
        auto a = runtime::spawn("a", d->detect(ImageRef{b.data(), b.size(), "a.jpg"}));
        auto c = runtime::spawn("c", d->detect(ImageRef{b.data(), b.size(), "c.jpg"}));
        auto ra = co_await a.join();
        auto rc = co_await c.join();
        co_return std::pair(ra && *ra ? (*ra)->size() : 99, rc && *rc ? (*rc)->size() : 99);
      }(det, bytes));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, 2u);
  EXPECT_EQ(both->second, 2u);
}

// ImageNet mean and std per channel, on the RGB values as stored: a fully transparent red PNG is
// seen as red, not as the black it would be composited over.
TEST(RfDetr, InputIsNormalisedRgbWithAlphaDropped) {
  auto det = load("mean_probe.onnx", 0, 0.01f);
  ASSERT_TRUE(det);
  // A 2 x 2 RGBA PNG of (255, 0, 0, 0).
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = 2;
  img.height = 2;
  img.format = PNG_FORMAT_RGBA;
  const std::uint8_t pixels[16] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
  std::vector<std::uint8_t> png(1024);
  png_alloc_size_t size = png.size();
  ASSERT_TRUE(png_image_write_to_memory(&img, png.data(), &size, 0, pixels, 0, nullptr)) << img.message;
  png.resize(size);
  auto found = det->detect_blocking(png, "alpha.png");
  ASSERT_TRUE(found) << message_of(found.error());
  ASSERT_EQ(found->size(), 1u);
  const double mean = ((1.0 - 0.485) / 0.229 + (0.0 - 0.456) / 0.224 + (0.0 - 0.406) / 0.225) / 3;
  EXPECT_NEAR((*found)[0].score, 1.0 / (1.0 + std::exp(-mean)), 1e-3);
  EXPECT_EQ(std::tuple((*found)[0].x, (*found)[0].y, (*found)[0].width, (*found)[0].height),
            std::tuple(0u, 0u, 2u, 2u));
}

TEST(RfDetr, DetectFailures) {
  struct Case {
    std::string_view model;
    std::string text;
  } cases[] = {
      {"no_roles.onnx", "redactor runtime error: missing boxes output"},
      {"logits_only.onnx", "redactor runtime error: missing boxes output"},
      {"boxes_only.onnx", "redactor runtime error: missing logits output"},
      {"few_queries.onnx",
       "redactor runtime error: rfdetr outputs hold 130 logits and 40 box values, fewer than 300 queries"},
  };
  const auto bytes = jpeg(solid(8, 8, 1, 2, 3));
  for (const auto& c : cases) {
    auto det = load(c.model);
    ASSERT_TRUE(det);
    auto r = det->detect_blocking(bytes, "x.jpg");
    ASSERT_FALSE(r) << c.model;
    EXPECT_EQ(message_of(r.error()), c.text) << c.model;
    EXPECT_TRUE(det->detect_blocking(jpeg(solid(4, 4, 0, 0, 0)), "y.jpg").error().to_string() == c.text)
        << "the detector stays usable after a failure";
  }
  auto det = load("standin.onnx");
  ASSERT_TRUE(det);
  const std::string text = "just text";
  auto r = det->detect_blocking(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "a.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(message_of(r.error()), "redactor runtime error: open a.jpg: not a JPEG, PNG, WebP or BMP image");
  ASSERT_TRUE(det->detect_blocking(jpeg(solid(4, 4, 0, 0, 0)), "b.jpg"));
}

// One query per row: 13 logits (class 11 Secret unless given), a box, and what comes out.
TEST(RfDetr, DecodingOfQueries) {
  constexpr float kOff = -30.0f;
  struct Case {
    std::string_view what;
    std::vector<std::pair<int, float>> logits;  // class -> logit, the rest kOff
    std::array<float, 4> box;
    float threshold;
    std::optional<ImageDetection> out;
  };
  const std::uint32_t W = 1000, H = 500;
  const auto max = std::numeric_limits<std::uint32_t>::max();
  const Case cases[] = {
      {"score equal to the threshold is kept",
       {{11, 0.0f}},
       {0.5f, 0.5f, 0.25f, 0.25f},
       0.5f,
       ImageDetection{375, 187, 250, 125, RedactionCategory::Secret, 0.5f}},
      {"score just below the threshold is dropped", {{11, -0.001f}}, {0.5f, 0.5f, 0.25f, 0.25f}, 0.5f, std::nullopt},
      {"zero width is dropped", {{11, 9.0f}}, {0.5f, 0.5f, 0.0f, 0.25f}, 0.5f, std::nullopt},
      {"negative height is dropped", {{11, 9.0f}}, {0.5f, 0.5f, 0.25f, -0.125f}, 0.5f, std::nullopt},
      {"left edge clamps x, not the width",
       {{4, 9.0f}},
       {0.03125f, 0.5f, 0.125f, 0.25f},
       0.5f,
       ImageDetection{0, 187, 125, 125, RedactionCategory::Url, 1.0f / (1.0f + std::exp(-9.0f))}},
      {"a tie goes to the lower class",
       {{3, 2.0f}, {7, 2.0f}},
       {0.5f, 0.5f, 0.25f, 0.25f},
       0.5f,
       ImageDetection{375, 187, 250, 125, RedactionCategory::Address, 1.0f / (1.0f + std::exp(-2.0f))}},
      {"the 13th logit never counts", {{12, 30.0f}}, {0.5f, 0.5f, 0.25f, 0.25f}, 0.5f, std::nullopt},
      {"huge boxes saturate",
       {{11, 9.0f}},
       {1e10f, 1e10f, 1e10f, 1e10f},
       0.5f,
       ImageDetection{max, max, max, max, RedactionCategory::Secret, 1.0f / (1.0f + std::exp(-9.0f))}},
  };
  for (const auto& c : cases) {
    std::vector<float> logits(kRfDetrLogits, kOff);
    for (auto [i, v] : c.logits) logits[static_cast<std::size_t>(i)] = v;
    auto got = decode_detections(logits, c.box, W, H, c.threshold);
    if (!c.out) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(std::tuple(got[0].x, got[0].y, got[0].width, got[0].height, got[0].category),
              std::tuple(c.out->x, c.out->y, c.out->width, c.out->height, c.out->category))
        << c.what;
    EXPECT_NEAR(got[0].score, c.out->score, 1e-6) << c.what;
  }
}

TEST(RfDetr, ModelDigestIsCheckedAgainstThePin) {
  testing::TempDir dir;
  const std::string content = "model bytes";
  std::ofstream(dir.file("m.onnx"), std::ios::binary) << content;
  std::ofstream(dir.file("empty.onnx"), std::ios::binary);
  fs::create_directory(dir.path() / "folder.onnx");
  const auto pin = [&](const std::string& digest) {
    std::ofstream(dir.file("manifest.json"))
        << R"({")" << models::kRfDetrModelFile.path << R"(": ")" << digest << R"("})";
  };
  {
    testing::ScopedEnv none("VISTREL_MODEL_MANIFEST", std::nullopt);
    auto r = verify_model_digest(dir.file("m.onnx"));
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()),
              "redactor unavailable: no pinned digest for rfdetr_v12.onnx; not loading it (set it in the model "
              "manifest)");
  }
  testing::ScopedEnv manifest("VISTREL_MODEL_MANIFEST", dir.file("manifest.json"));
  pin(models::sha256_hex(content));
  EXPECT_EQ(verify_model_digest(dir.file("m.onnx")), true);
  EXPECT_EQ(verify_model_digest(dir.file("empty.onnx")), false);
  auto folder = verify_model_digest(dir.file("folder.onnx"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(message_of(folder.error()), "redactor runtime error: read " + dir.file("folder.onnx") + ": Is a directory");
}

}  // namespace
}  // namespace vistrel::redact
