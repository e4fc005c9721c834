#pragma once
// Where on a frame image the OCR words that hold personal data lie. Matches each word's text
// against the capture-time PII table (first matching entry wins) and turns its box into a
// padded pixel rectangle clipped to the image. Pixels are left to the caller.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace vistrel::core {

struct PiiRegion {
  std::string label;  // the matching entry's label, e.g. "EMAIL"
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PiiRegion&, const PiiRegion&) = default;
};

// One OCR word: field name -> text ("text", "left", "top", "width", "height", ...).
using OcrWordFields = std::map<std::string, std::string>;

// One region per matching word, in word order. Boxes whose four values are all at most 1 are
// fractions of the image with "top" measured from the upper edge (as the OCR word lists store
// it); others are pixels from the top-left corner. Never fails; unusable words are skipped.
std::vector<PiiRegion> find_pii_regions(std::span<const OcrWordFields> words, std::uint32_t image_width,
                                        std::uint32_t image_height);

}  // namespace vistrel::core
