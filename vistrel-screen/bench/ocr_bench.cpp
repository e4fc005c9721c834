// ocr_bench [fixture.png] [runs]: the OCR layer against Tesseract called directly on the same
// RGBA frame, plus the pixel-buffer conversion and the frame comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "vistrel/sck_capture/pixel_buffer.hpp"
#include "vistrel/sck_capture/png.hpp"
#include "vistrel/screen/frame_comparison.hpp"
#include "vistrel/screen/ocr.hpp"

using namespace vistrel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::multiset<std::string> direct_words(tesseract::TessBaseAPI& api, const sck_capture::RgbaFrame& f) {
  api.SetImage(f.data.data(), static_cast<int>(f.width), static_cast<int>(f.height), 4, static_cast<int>(f.width) * 4);
  api.SetSourceResolution(96);
  api.Recognize(nullptr);
  std::multiset<std::string> out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      std::unique_ptr<char[]> t(it->GetUTF8Text(tesseract::RIL_WORD));
      if (t && *t.get()) out.insert(t.get());
    } while (it->Next(tesseract::RIL_WORD));
  }
  api.Clear();
  return out;
}

std::multiset<std::string> layer_words(const screen::OcrResult& r) {
  std::multiset<std::string> out;
  if (auto list = screen::json_parse_ocr_word_list(r.words_json)) {
    for (const auto& w : *list) out.insert(w.at("text"));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
  const std::string fixture =
      argc > 1 ? argv[1] : std::string(src ? src : ".") + "/vistrel-screen/tests/fixtures/text_1920x1080.png";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  auto frame = sck_capture::read_png_rgba(fixture);
  if (!frame) {
    std::fprintf(stderr, "ocr_bench: %s\n", frame.error().c_str());
    return 1;
  }
  std::printf("fixture: %s (%ux%u), %d warm runs each\n", fixture.c_str(), frame->width, frame->height, runs);

  // The OCR layer (its Tesseract backend), first call included.
  auto backend = screen::make_tesseract_backend();
  const std::vector<core::Language> langs{core::Language::English};
  auto t0 = Clock::now();
  const auto first = screen::recognize_text_with(*backend, screen::image_view(*frame), langs);
  const double layer_first = ms_since(t0);
  std::vector<double> layer;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    (void)screen::recognize_text_with(*backend, screen::image_view(*frame), langs);
    layer.push_back(ms_since(t0));
  }

  // Tesseract called directly on the RGBA frame.
  tesseract::TessBaseAPI api;
  api.SetVariable("debug_file", "/dev/null");
  t0 = Clock::now();
  if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
    std::fprintf(stderr, "ocr_bench: Tesseract cannot load eng (install tesseract-ocr-eng)\n");
    return 1;
  }
  const auto direct_first_words = direct_words(api, *frame);
  const double direct_first = ms_since(t0);
  std::vector<double> direct;
  for (int i = 0; i < runs; ++i) {
    t0 = Clock::now();
    (void)direct_words(api, *frame);
    direct.push_back(ms_since(t0));
  }

  const auto a = layer_words(first);
  std::vector<std::string> common;
  std::set_intersection(a.begin(), a.end(), direct_first_words.begin(), direct_first_words.end(),
                        std::back_inserter(common));
  const double agreement =
      direct_first_words.empty()
          ? 0
          : static_cast<double>(common.size()) / static_cast<double>(std::max(a.size(), direct_first_words.size()));

  std::printf("recognize_text_vision: first call %.1f ms, median warm %.1f ms, %zu words\n", layer_first, median(layer),
              a.size());
  std::printf("TessBaseAPI direct:    first call %.1f ms, median warm %.1f ms, %zu words\n", direct_first,
              median(direct), direct_first_words.size());
  std::printf("word agreement: %.3f (%zu common)\n", agreement, common.size());
  std::printf("ocr layer/direct time ratio: %.2f (target <= 1.10)\n",
              median(direct) > 0 ? median(layer) / median(direct) : 0.0);

  // Pixel-buffer conversion of a 3024x1964 BGRA buffer.
  {
    const std::size_t w = 3024, h = 1964;
    sck_capture::MemoryPixelBuffer buf(w, h, w * 4 + 64, std::vector<std::uint8_t>((w * 4 + 64) * h, 0x7f));
    std::vector<double> t;
    for (int i = 0; i < 15; ++i) {
      t0 = Clock::now();
      auto f = sck_capture::image_buf_to_rgba(buf);
      t.push_back(ms_since(t0));
      if (!f) return 1;
    }
    std::printf("image_buf_to_rgba 3024x1964: median %.2f ms (target <= 10)\n", median(t));
  }
  // Frame comparison at 1920x1080: a changed frame each time (no hash shortcut).
  {
    screen::FrameComparer cmp;
    sck_capture::RgbaFrame a1 = *frame, b1 = *frame;
    for (std::size_t i = 0; i < b1.data.size(); i += 4 * 97) b1.data[i] ^= 0xff;
    if (a1.width != 1920 || a1.height != 1080) {
      a1.width = b1.width = 1920;
      a1.height = b1.height = 1080;
      a1.data.assign(1920u * 1080 * 4, 200);
      b1.data.assign(1920u * 1080 * 4, 100);
    }
    std::vector<double> t;
    for (int i = 0; i < 31; ++i) {
      t0 = Clock::now();
      (void)cmp.compare_frames(i % 2 ? a1 : b1);
      t.push_back(ms_since(t0));
    }
    std::printf("compare_frames 1920x1080: median %.2f ms (target <= 3)\n", median(t));
  }
  return 0;
}
