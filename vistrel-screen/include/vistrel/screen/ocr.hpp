#pragma once
// Text recognition of a screen image and the OCR word list stored beside each frame.
//
// The recognizer runs over an OcrBackend that answers Vision-shaped observations (a candidate
// line, its confidence, a box for a UTF-16 range of the line). Backends: Tesseract 5 (the
// default) and a scripted one, chosen by VISTREL_OCR_BACKEND ("tesseract" or "scripted:<file>").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/json_error.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::screen {

// --- images ---
enum class PixelLayout { Luma8, LumaA8, Rgb8, Rgba8, Luma16, LumaA16, Rgb16, Rgba16, Rgb32F, Rgba32F };

// Tightly packed rows in native byte order (16-bit and float channels).
struct ImageView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgba8;
  const void* data = nullptr;
};
ImageView image_view(const sck_capture::RgbaFrame& frame);
// 8-bit BT.709 luma, one byte a pixel; (1063 R + 3576 G + 361 B) / 5000 for 8-bit colour.
std::vector<std::uint8_t> to_luma8(const ImageView& image);

// --- backend interface ---
struct OcrBox {  // normalised, origin at the bottom left
  double x = 0, y = 0, width = 0, height = 0;
};
struct OcrBoxResult {
  std::optional<OcrBox> box;
  std::optional<std::string> error;  // the error's localized description, when one came back
};
struct OcrObservation {
  std::optional<std::string> candidate;  // nothing: the observation has no candidate
  float confidence = 0;
  std::function<OcrBoxResult(std::size_t utf16_start, std::size_t utf16_length)> box_for_range;
};
struct OcrRequest {
  std::vector<std::string> languages;  // Vision codes, in order
  bool uses_language_correction = false;
};
struct OcrBackendError {
  enum class Kind { PixelBuffer, Handler, Perform };
  Kind kind = Kind::Perform;
  std::int32_t status = 0;
  std::string message;  // Perform: the backend's text
  std::string context;
  // "[<context>: ]<message>", or the kind's own text when there is no message.
  std::string to_string() const;
};
std::string_view kind_name(OcrBackendError::Kind kind);
static_assert(runtime::ComponentError<OcrBackendError>);

class OcrBackend {
 public:
  virtual ~OcrBackend() = default;
  virtual std::string name() const = 0;
  // `grey` holds width * height bytes, rows top to bottom.
  virtual std::expected<std::vector<OcrObservation>, OcrBackendError> recognize(std::span<const std::uint8_t> grey,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                const OcrRequest& request) = 0;
};

std::shared_ptr<OcrBackend> ocr_backend();  // chosen on first use by VISTREL_OCR_BACKEND
std::shared_ptr<OcrBackend> set_ocr_backend(std::shared_ptr<OcrBackend> backend);
std::shared_ptr<OcrBackend> make_tesseract_backend();
std::shared_ptr<OcrBackend> make_scripted_ocr_backend_from_file(const std::string& path);

// Vision codes for the configured languages; "chinese" adds "zh-Hant".
std::vector<std::string> vision_languages(std::span<const core::Language> languages);
// Vision code to the traineddata name ("en-US" -> "eng"); nothing for an unknown code.
std::optional<std::string> tesseract_language(std::string_view vision_code);

// --- recognition ---
struct OcrResult {
  std::string text;               // recognised lines joined by "\n"
  std::string words_json = "[]";  // the OCR word list
  double confidence = 0;          // sum of the line confidences
};

OcrResult recognize_text_vision(const ImageView& image, std::span<const core::Language> languages);
OcrResult recognize_text_vision(const sck_capture::RgbaFrame& image, std::span<const core::Language> languages);
OcrResult recognize_text_with(OcrBackend& backend, const ImageView& image, std::span<const core::Language> languages);

// Recognitions that failed inside the backend since the process started.
std::uint64_t ocr_failure_count();

// --- the OCR word list ---
struct OcrWord {
  std::string text;
  double left = 0, top = 0, width = 0, height = 0;  // fractions of the image; top from the upper edge
  double conf = 0;
  std::uint32_t word_num = 1;
};
// Shortest decimal that reads back to `v`, never in exponent form ("1", "0.5", "0.30000001192092896").
std::string format_ocr_number(double v);
// Compact JSON array; every value a string; keys in ascending byte order.
std::string write_ocr_word_list(const std::vector<OcrWord>& words);

using OcrWordRecord = std::map<std::string, std::string>;
// Strict: an array of objects of string values; a repeated key, anything else or trailing text
// is an error with its line and column.
std::expected<std::vector<OcrWordRecord>, core::JsonError> json_parse_ocr_word_list(std::string_view text);
// The word list with the PII pass over its texts, passed together so that a match split over
// words is caught, and over its other values too when they came from outside (our own OCR writes
// only numbers there). A list that does not read comes back as "[]".
enum class WordListValues { texts_only, all };
std::string redact_ocr_word_list(std::string_view words_json, WordListValues values = WordListValues::all);

}  // namespace vistrel::screen
