// One 1920 x 1080 screenshot through the image redactor's per-frame work (read, detect with the
// RF-DETR stand-in, decode, black out, encode, sync and rename in place), against the bare
// decode and encode of the same JPEG in the same process. The stand-in answers constants, so the
// figure is everything around the model run; a real model adds its own inference time.
//
//   build/bench/redact_image_bench [runs]
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/redact/image/codec.hpp"
#include "vistrel/redact/image/frame_redactor.hpp"
#include "vistrel/redact/rfdetr.hpp"

#include "bench_timing.hpp"

namespace fs = std::filesystem;
using namespace vistrel::redact;

namespace {

std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A screen-like frame: bands of text-sized stripes on a light background.
image::RgbImage screenshot() {
  image::RgbImage img{1920, 1080, std::vector<std::uint8_t>(1920u * 1080u * 3u, 235)};
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      if ((y / 14) % 3 == 0 && (x / 7) % 5 != 0) {
        auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 3];
        p[0] = static_cast<std::uint8_t>(20 + x % 40);
        p[1] = 30;
        p[2] = static_cast<std::uint8_t>(40 + y % 50);
      }
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-redact-image-bench-{}", ::getpid());
  fs::create_directories(dir);
  auto made = vistrel::core::run(
      vistrel::core::Command("/usr/bin/python3")
          .arg(std::string(VISTREL_SOURCE_DIR) + "/vistrel-redact/adapters/rfdetr/tests/make_rfdetr_fixtures.py")
          .arg((dir / "models").string()));
  if (!made || !made->status.success()) {
    fmt::print(stderr, "cannot make the stand-in models in {}\n", (dir / "models").string());
    return 2;
  }
  auto detector = rfdetr_load(RfDetrConfig{dir / "models" / "standin.onnx", 0, 0.5f});
  if (!detector) {
    fmt::print(stderr, "{}\n", detector.error().to_string());
    return 2;
  }
  const auto original = *image::encode_rgb(screenshot(), image::ImageFormat::jpeg, 80);
  const fs::path frame = dir / "frame.jpg";
  const image::ImageRedactionPolicy policy;

  std::vector<double> whole, raw;
  for (int i = 0; i < runs; ++i) {
    std::ofstream(frame, std::ios::binary)
        .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    bool ok = true;
    whole.push_back(vistrel::bench::seconds([&] {
      const auto bytes = slurp(frame);
      auto found = (*detector)->detect_blocking(bytes, frame.string());
      auto img = image::decode_rgb(bytes);
      if (!found || !img) {
        ok = false;
        return;
      }
      image::black_out(*img, *found, policy);
      ok = image::replace_image_file(frame, *img).has_value();
    }));
    if (!ok) {
      fmt::print(stderr, "the frame could not be redacted\n");
      return 1;
    }
    raw.push_back(vistrel::bench::seconds([&] {
      auto img = image::decode_rgb(original);
      if (img) (void)image::encode_rgb(*img, image::ImageFormat::jpeg, 75);
    }));
  }
  const double w = vistrel::bench::median(whole) * 1000, r = vistrel::bench::median(raw) * 1000;
  fmt::print(
      "image redaction 1920x1080 frame p50: {:.1f} ms (target <= 1000 ms); JPEG decode+encode alone: {:.1f} ms; "
      "ratio {:.2f}\n",
      w, r, w / r);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return w <= 1000 ? 0 : 1;
}
