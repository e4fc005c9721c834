// Writes the committed text-screen fixtures of the OCR tests and the OCR benchmark:
//   make-screen-fixtures <dir>
// Each PNG gets a "<png>.words.json" with the words' ink boxes.
#include <cstdio>

#include "vistrel/sck_capture/png.hpp"

#include "text_fixture.hpp"

using namespace vistrel::testing;

namespace {
int write(const std::string& dir, const std::string& name, const TextScreen& s) {
  const std::string png = dir + "/" + name;
  if (auto r = vistrel::sck_capture::write_png_rgba(png, s.image); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  write_placed_words(png + ".words.json", s.words);
  std::printf("%s: %zu words\n", png.c_str(), s.words.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-screen-fixtures <dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  int rc = write(dir, "text_1280x720.png",
                 render_text_screen(1280, 720,
                                    {{80, 120, "Quarterly Report"},
                                     {80, 260, "Budget Meeting Tomorrow"},
                                     {700, 420, "Invoice Number"},
                                     {80, 620, "Welcome Back"}}));
  std::vector<TextLine> lines;
  const char* text[] = {
      "The quick brown fox jumps over the lazy dog",       "Settings General Privacy Notifications Display",
      "File Edit View History Bookmarks Window Help",      "Meeting notes for the product review on Monday",
      "Search results for screen capture and recognition", "Invoice total amount due within thirty days",
      "Terminal session started at nine in the morning",   "Open recent documents from the shared folder"};
  int baseline = 90;
  for (int i = 0; i < 8; ++i, baseline += 125) lines.push_back({60 + (i % 2) * 200, baseline, text[i]});
  rc |= write(dir, "text_1920x1080.png", render_text_screen(1920, 1080, lines));
  return rc;
}
