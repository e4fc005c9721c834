#pragma once
// Rendered text screens for the OCR and X11 tests: black words on white at known places.
#include <string>
#include <vector>

#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::testing {

struct PlacedWord {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;  // ink box in pixels, origin top left
};

struct TextLine {
  int x = 0;
  int baseline = 0;
  std::string text;  // words separated by single spaces (ASCII)
};

struct TextScreen {
  sck_capture::RgbaFrame image;
  std::vector<PlacedWord> words;
};

// Renders with a built-in bitmap font of the given size (4..20, leptonica sizes).
TextScreen render_text_screen(int width, int height, const std::vector<TextLine>& lines, int font_size = 12);

// The fixture's words, stored beside it as "<png>.words.json": [{"text","x","y","width","height"}].
std::vector<PlacedWord> read_placed_words(const std::string& path);
void write_placed_words(const std::string& path, const std::vector<PlacedWord>& words);

// The source tree (VISTREL_TEST_SOURCE_DIR).
std::string source_dir();

}  // namespace vistrel::testing
