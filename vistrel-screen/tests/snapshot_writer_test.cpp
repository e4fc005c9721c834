// Snapshot files: the date folder and name, scaling to the maximum width, baseline JPEG.
#include "vistrel/screen/snapshot_writer.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "vistrel/testing/temp_dir.hpp"

namespace vs = vistrel::screen;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct TempDir : vistrel::testing::TempDir {
  TempDir() : vistrel::testing::TempDir("vistrel-snap", Env::untouched) {}
};

vs::RgbaFrame gradient(std::uint32_t w, std::uint32_t h) {
  vs::RgbaFrame f;
  f.width = w;
  f.height = h;
  f.data.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &f.data[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, h - 1));
      p[2] = 128;
      p[3] = 255;
    }
  return f;
}

struct JpegInfo {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  bool progressive = false;
  int luma_q0 = 0;  // the first luminance table entry
};

JpegInfo read_jpeg(const fs::path& p) {
  JpegInfo info;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return info;
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  info.width = d.image_width;
  info.height = d.image_height;
  info.components = d.num_components;
  info.progressive = d.progressive_mode;
  if (d.quant_tbl_ptrs[0]) info.luma_q0 = d.quant_tbl_ptrs[0]->quantval[0];
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  return info;
}

}  // namespace

TEST(PairedCaptureSnapshot, BaselineJpegInTheDateFolderScaledToTheMaximumWidth) {
  TempDir dir;
  vs::SnapshotSettings s;
  s.folder = dir.path() / "data";
  s.max_width = 1920;
  s.quality = 80;
  const auto at = sys_days{year{2024} / 5 / 1} + 23h + 59min + 59s + 250ms;
  auto r = vs::write_snapshot(gradient(3840, 2160), s, at, 7);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  EXPECT_EQ(r->path, s.folder / "2024-05-01" / fmt::format("{}_m7.jpg", ms));
  EXPECT_EQ(r->width, 1920u);
  EXPECT_EQ(r->height, 1080u);
  auto info = read_jpeg(r->path);
  EXPECT_EQ(info.width, 1920u);
  EXPECT_EQ(info.height, 1080u);
  EXPECT_EQ(info.components, 3);
  EXPECT_FALSE(info.progressive);
  EXPECT_EQ(info.luma_q0, (16 * 40 + 50) / 100);  // standard table, factor 200 - 2q
}

TEST(PairedCaptureSnapshot, SizesAndQualityClamp) {
  struct Case {
    std::uint32_t w, h, max, ew, eh;
  };
  for (auto c : {Case{3840, 2160, 1920, 1920, 1080}, Case{1000, 500, 0, 1000, 500}, Case{1000, 500, 2000, 1000, 500},
                 Case{1001, 3, 100, 100, 1}, Case{3, 1, 1, 1, 1}}) {
    auto [w, h] = vs::snapshot_size(c.w, c.h, c.max);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " max " << c.max;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " max " << c.max;
  }
  auto rgb = vs::rgba_to_rgb(gradient(16, 16));
  auto q0 = vs::encode_jpeg(rgb, 0);
  auto q1 = vs::encode_jpeg(rgb, 1);
  ASSERT_TRUE(q0 && q1);
  EXPECT_EQ(*q0, *q1);
  EXPECT_FALSE(vs::encode_jpeg(vs::RgbImage{}, 80));
}

TEST(PairedCaptureSnapshot, ScalingKeepsFlatColoursAndAverages) {
  vs::RgbImage stripes;
  stripes.width = 8;
  stripes.height = 2;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x)
      for (int c = 0; c < 3; ++c) stripes.data.push_back(x % 2 ? 255 : 0);
  auto half = vs::scale_bilinear(stripes, 4, 1);
  ASSERT_EQ(half.data.size(), 12u);
  for (std::size_t i = 3; i < 9; ++i) EXPECT_NEAR(half.data[i], 128, 2) << i;  // interior columns
  vs::RgbImage flat;
  flat.width = 7;
  flat.height = 5;
  flat.data.assign(7 * 5 * 3, 200);
  for (auto v : vs::scale_bilinear(flat, 3, 2).data) EXPECT_EQ(v, 200);
}

TEST(PairedCaptureSnapshot, FolderThatCannotBeCreatedNamesThePath) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  vs::SnapshotSettings s;
  s.folder = dir.path() / "file";
  auto r = vs::write_snapshot(gradient(8, 8), s, sys_days{year{2024} / 1 / 2}, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vs::SnapshotError::Kind::Io);
  EXPECT_NE(r.error().to_string().find((dir.path() / "file" / "2024-01-02").string()), std::string::npos);
}

namespace {

// The triangle filter straight from its definition, in doubles: the radius widens with the
// reduction, weights are normalised per output position.
std::vector<std::vector<std::pair<std::uint32_t, double>>> reference_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> out(dst);
  const double ratio = static_cast<double>(src) / dst, scale = std::max(1.0, ratio);
  for (std::uint32_t x = 0; x < dst; ++x) {
    const double centre = (x + 0.5) * ratio;
    double sum = 0;
    for (std::uint32_t i = 0; i < src; ++i) {
      const double d = std::abs((i + 0.5 - centre) / scale);
      if (d < 1) {
        out[x].emplace_back(i, 1 - d);
        sum += 1 - d;
      }
    }
    for (auto& [i, w] : out[x]) w /= sum;
  }
  return out;
}

vs::RgbImage reference_scale(const vs::RgbImage& img, std::uint32_t w, std::uint32_t h) {
  const auto ht = reference_taps(img.width, w), vt = reference_taps(img.height, h);
  vs::RgbImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (auto [sy, wy] : vt[y])
          for (auto [sx, wx] : ht[x]) v += wy * wx * img.data[(static_cast<std::size_t>(sy) * img.width + sx) * 3 + c];
        out.data[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0));
      }
  return out;
}

vs::RgbImage noise(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(w * 31 + h);
  vs::RgbImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (auto& v : img.data) v = static_cast<std::uint8_t>(rng());
  return img;
}

}  // namespace

// The fixed-point scaler against the filter's definition, for a 2:1 reduction, odd ratios and
// widths whose rows are not a whole number of vector steps.
TEST(PairedCaptureSnapshot, ScalingMatchesTheTriangleFilter) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  for (const Case c : {Case{64, 32, 32, 16}, Case{101, 77, 37, 29}, Case{300, 40, 7, 3}, Case{9, 9, 13, 11}}) {
    const auto img = noise(c.w, c.h);
    const auto got = vs::scale_bilinear(img, c.ow, c.oh);
    const auto want = reference_scale(img, c.ow, c.oh);
    ASSERT_EQ(got.data.size(), want.data.size());
    int worst = 0;
    for (std::size_t i = 0; i < got.data.size(); ++i)
      worst = std::max(worst, std::abs(int(got.data[i]) - int(want.data[i])));
    EXPECT_LE(worst, 2) << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh;
  }
}

// The snapshot file holds the scaled image in row order (scaled in bands while it is encoded).
TEST(PairedCaptureSnapshot, WrittenSnapshotHoldsTheScaledRowsInOrder) {
  TempDir dir;
  vs::RgbaFrame img;
  img.width = 400;
  img.height = 330;
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const auto band = static_cast<std::uint8_t>((y / 10) * 37 % 256);  // each band of rows its own grey
      for (int c = 0; c < 3; ++c) img.data.push_back(band);
      img.data.push_back(255);
    }
  vs::SnapshotSettings s;
  s.folder = dir.path();
  s.max_width = 200;
  s.quality = 100;
  auto r = vs::write_snapshot(img, s, sys_days{year{2024} / 1 / 2}, 1);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->height, 165u);
  const auto want = vs::scale_bilinear(vs::rgba_to_rgb(img), 200, 165);

  std::FILE* f = std::fopen(r->path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(d.output_width) * 3);
  double worst_row_error = 0;
  while (d.output_scanline < d.output_height) {
    const std::uint32_t y = d.output_scanline;
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&d, &p, 1);
    double e = 0;
    for (std::size_t i = 0; i < row.size(); ++i) e += std::abs(int(row[i]) - int(want.data[y * row.size() + i]));
    worst_row_error = std::max(worst_row_error, e / static_cast<double>(row.size()));
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
  EXPECT_LT(worst_row_error, 3.0);
}
