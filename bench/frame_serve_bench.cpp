// frame_serve_bench [--runs N] [--dir DIR]
// 1. Serving a snapshot file (open on the blocking pool, 4096-byte reads) against plain read()
//    of the same file: per-file times and their ratio.
// 2. Warm extraction of one frame from an H.265 chunk (metadata cached) against the same ffmpeg
//    command run directly: medians and ratio (expected <= 1.1).
// 3. Redaction of a 2560x1600 JPEG with 20 regions (decode, blur, encode): p50 (expected <= 150 ms)
//    against decode plus encode alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/engine/routes/frames/frames.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
namespace vu = vistrel::engine::video_utils;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Smooth gradients plus noise: compresses like a screen capture, not like a flat colour.
vu::RgbaImage test_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  vu::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255 / w + rng() % 16) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / h + rng() % 16) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) % 64) * 4);
      p[3] = 255;
    }
  return img;
}

boost::asio::awaitable<int> bench(fs::path dir, int runs) {
  // ---- 1. snapshot serve vs read()
  fs::path snap = dir / "snap.jpg";
  write_file(snap, *vu::encode_jpeg(test_image(1280, 800, 1), 85));
  std::vector<double> serve_ms, read_ms;
  std::size_t bytes = 0;
  for (int i = 0; i < runs * 10; ++i) {
    auto t0 = Clock::now();
    auto r = co_await engine::routes::frames::serve_frame_file(snap.string());
    auto* s = std::get_if<engine::server::StreamBody>(&r.body);
    std::size_t n = 0;
    while (auto piece = co_await s->next()) n += piece->size();
    serve_ms.push_back(ms(Clock::now() - t0));
    auto t1 = Clock::now();
    int fd = ::open(snap.c_str(), O_RDONLY);
    char buf[4096];
    std::size_t m = 0;
    for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0;) m += static_cast<std::size_t>(k);
    ::close(fd);
    read_ms.push_back(ms(Clock::now() - t1));
    bytes = std::max(n, m);
  }
  double sm = median(serve_ms), rm = median(read_ms);
  std::printf("snapshot serve (%zu bytes): serve %.3f ms, read() %.3f ms, ratio %.1f\n", bytes, sm, rm, sm / rm);

  // ---- 2. warm extraction vs ffmpeg run directly
  for (int i = 0; i < 10; ++i)
    write_file(dir / fmt::format("c{:02}.jpg", i), *vu::encode_jpeg(test_image(1280, 720, 10 + i), 90));
  std::string chunk = (dir / "chunk.mp4").string();
  auto made = core::run(core::Command("/usr/bin/ffmpeg")
                            .args({"-v", "error", "-y", "-framerate", "1", "-i", (dir / "c%02d.jpg").string(), "-c:v",
                                   "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-movflags",
                                   "frag_keyframe+empty_moov+default_base_moof", chunk}));
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "could not build the chunk\n");
    co_return 1;
  }
  auto warm = co_await vu::extract_chunk_frame(chunk, "10", 5);  // fills the metadata cache
  if (!warm) {
    std::fprintf(stderr, "extraction failed: %s\n", warm.error().c_str());
    co_return 1;
  }
  std::vector<double> ext_ms, direct_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto p = co_await vu::extract_chunk_frame(chunk, "10", 5);
    ext_ms.push_back(ms(Clock::now() - t0));
    if (p) fs::remove(*p);
    fs::path out = dir / "direct.jpg";
    auto t1 = Clock::now();
    auto r = core::run(
        core::Command("/usr/bin/ffmpeg")
            .args({"-ss", "5.000", "-i", chunk, "-vf", "scale=iw:ih,format=yuvj420p", "-vframes", "1", "-c:v", "mjpeg",
                   "-strict", "unofficial", "-pix_fmt", "yuvj420p", "-q:v", "10", "-y", out.string()}));
    direct_ms.push_back(ms(Clock::now() - t1));
    (void)r;
  }
  double em = median(ext_ms), dm = median(direct_ms);
  std::printf("warm extraction: %.1f ms, ffmpeg directly %.1f ms, ratio %.2f (expected <= 1.1)\n", em, dm, em / dm);

  // ---- 3. redaction of 2560x1600 with 20 regions
  std::string big = *vu::encode_jpeg(test_image(2560, 1600, 99), 85);
  std::vector<core::PiiRegion> regions;
  for (int i = 0; i < 20; ++i)
    regions.push_back({"EMAIL", static_cast<std::uint32_t>(100 + (i % 5) * 480),
                       static_cast<std::uint32_t>(100 + (i / 5) * 350), 260, 40});
  std::vector<double> redact_ms, plain_ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto r = vu::blur_image_regions(big, regions);
    redact_ms.push_back(ms(Clock::now() - t0));
    auto t1 = Clock::now();
    auto img = vu::decode_image(big);
    auto enc = vu::encode_jpeg(*img, 85);
    plain_ms.push_back(ms(Clock::now() - t1));
    (void)r;
    (void)enc;
  }
  double pm = median(redact_ms), qm = median(plain_ms);
  std::printf("redaction 2560x1600, 20 regions: p50 %.1f ms (expected <= 150), decode+encode alone %.1f ms\n", pm, qm);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  fs::path dir = fs::temp_directory_path() / fmt::format("frame_serve_bench_{}", ::getpid());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  fs::create_directories(dir);
  vu::set_frame_folder_data_dir(dir);
  core::ffmpeg::set_ffmpeg_path_cached(fs::path("/usr/bin/ffmpeg"));
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(o));
  if (!rt) return 1;
  auto code = (*rt)->block_on(bench(dir, runs));
  rt->reset();
  fs::remove_all(dir);
  return code ? *code : 1;
}
