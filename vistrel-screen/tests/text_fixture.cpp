#include "text_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <leptonica/allheaders.h>
#include <nlohmann/json.hpp>

namespace vistrel::testing {

TextScreen render_text_screen(int width, int height, const std::vector<TextLine>& lines, int font_size) {
  PIX* pix = pixCreate(width, height, 32);
  pixSetAllArbitrary(pix, 0xffffff00);  // white
  L_BMF* bmf = bmfCreate(nullptr, font_size);
  if (!bmf) throw std::runtime_error("no bitmap font");
  int space = 0;
  bmfGetStringWidth(bmf, " ", &space);
  TextScreen out;
  for (const auto& line : lines) {
    int x = line.x;
    std::istringstream words(line.text);
    std::string word;
    while (words >> word) {
      int w = 0, overflow = 0;
      pixSetTextline(pix, bmf, word.c_str(), 0x00000000, x, line.baseline, &w, &overflow);
      // The ink box of the word: scan the band it was drawn in.
      int x0 = width, y0 = height, x1 = -1, y1 = -1;
      const int top = std::max(0, line.baseline - bmf->lineheight),
                bottom = std::min(height, line.baseline + bmf->lineheight);
      for (int yy = top; yy < bottom; ++yy) {
        for (int xx = x; xx < std::min(width, x + w); ++xx) {
          l_uint32 v = 0;
          pixGetPixel(pix, xx, yy, &v);
          if ((v >> 8) != 0xffffff) {
            x0 = std::min(x0, xx);
            y0 = std::min(y0, yy);
            x1 = std::max(x1, xx);
            y1 = std::max(y1, yy);
          }
        }
      }
      if (x1 >= 0) out.words.push_back({word, x0, y0, x1 - x0 + 1, y1 - y0 + 1});
      x += w + space;
    }
  }
  out.image.width = static_cast<std::uint32_t>(width);
  out.image.height = static_cast<std::uint32_t>(height);
  out.image.data.resize(static_cast<std::size_t>(width) * height * 4);
  for (int yy = 0; yy < height; ++yy) {
    for (int xx = 0; xx < width; ++xx) {
      l_uint32 v = 0;
      pixGetPixel(pix, xx, yy, &v);
      auto* d = out.image.data.data() + (static_cast<std::size_t>(yy) * width + xx) * 4;
      // Solid black ink on white.
      const std::uint8_t c = (v >> 8) == 0xffffff ? 255 : 0;
      d[0] = d[1] = d[2] = c;
      d[3] = 255;
    }
  }
  bmfDestroy(&bmf);
  pixDestroy(&pix);
  return out;
}

std::vector<PlacedWord> read_placed_words(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  const auto j = nlohmann::json::parse(in);
  std::vector<PlacedWord> out;
  for (const auto& w : j) {
    out.push_back({w.at("text").get<std::string>(), w.at("x").get<int>(), w.at("y").get<int>(),
                   w.at("width").get<int>(), w.at("height").get<int>()});
  }
  return out;
}

void write_placed_words(const std::string& path, const std::vector<PlacedWord>& words) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& w : words) {
    j.push_back({{"text", w.text}, {"x", w.x}, {"y", w.y}, {"width", w.width}, {"height", w.height}});
  }
  std::ofstream(path) << j.dump(1) << "\n";
}

std::string source_dir() {
  const char* d = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return d ? d : ".";
}

}  // namespace vistrel::testing
