#include "vistrel/screen/ocr.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/pii_removal.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/screen/utils.hpp"

namespace vistrel::screen {
namespace {

constexpr std::string_view kLog = "vistrel_screen::apple";

std::atomic<std::uint64_t> g_failures{0};
std::mutex g_warn_mu;
std::optional<std::chrono::steady_clock::time_point> g_last_warn;

// A failing recognition is counted; the warning is rate-limited to one a minute.
void note_failure(std::string_view why) {
  const auto n = g_failures.fetch_add(1) + 1;
  std::lock_guard lk(g_warn_mu);
  const auto now = std::chrono::steady_clock::now();
  if (!g_last_warn || now - *g_last_warn >= std::chrono::minutes(1)) {
    g_last_warn = now;
    log::warn(kLog, "OCR recognition failed: {} ({} failure(s) so far)", why, n);
  }
}

template <class T>
T load(const void* data, std::size_t index) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(data) + index * sizeof(T), sizeof(T));
  return v;
}

std::uint8_t luma_u8(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((1063 * r + 3576 * g + 361 * b) / 5000);
}
std::uint8_t luma_f(double r, double g, double b) {
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  if (!(y > 0)) y = 0;
  if (y > 1) y = 1;
  return static_cast<std::uint8_t>(y * 255.0 + 0.5);
}

std::mutex g_backend_mu;
std::shared_ptr<OcrBackend> g_backend;

}  // namespace

std::string OcrBackendError::to_string() const {
  std::string text = message;
  if (text.empty() && kind == Kind::PixelBuffer)
    text = fmt::format("Failed to create pixel buffer for OCR: {}", status);
  if (text.empty() && kind == Kind::Handler) text = "Failed to create image request handler for OCR";
  return context.empty() ? text : context + ": " + text;
}

std::string_view kind_name(OcrBackendError::Kind kind) {
  switch (kind) {
    case OcrBackendError::Kind::PixelBuffer:
      return "PixelBuffer";
    case OcrBackendError::Kind::Handler:
      return "Handler";
    case OcrBackendError::Kind::Perform:
      return "Perform";
  }
  return "Perform";
}

ImageView image_view(const sck_capture::RgbaFrame& f) {
  return ImageView{f.width, f.height, PixelLayout::Rgba8, f.data.data()};
}

std::vector<std::uint8_t> to_luma8(const ImageView& im) {
  const std::size_t n = static_cast<std::size_t>(im.width) * im.height;
  std::vector<std::uint8_t> out(n);
  if (n == 0 || !im.data) return out;
  const auto* b8 = static_cast<const std::uint8_t*>(im.data);
  switch (im.layout) {
    case PixelLayout::Luma8:
      std::memcpy(out.data(), b8, n);
      break;
    case PixelLayout::LumaA8:
      for (std::size_t i = 0; i < n; ++i) out[i] = b8[i * 2];
      break;
    case PixelLayout::Rgb8:
      for (std::size_t i = 0; i < n; ++i) out[i] = luma_u8(b8[i * 3], b8[i * 3 + 1], b8[i * 3 + 2]);
      break;
    case PixelLayout::Rgba8:
      for (std::size_t i = 0; i < n; ++i) out[i] = luma_u8(b8[i * 4], b8[i * 4 + 1], b8[i * 4 + 2]);
      break;
    case PixelLayout::Luma16:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(load<std::uint16_t>(im.data, i) >> 8);
      break;
    case PixelLayout::LumaA16:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(load<std::uint16_t>(im.data, i * 2) >> 8);
      break;
    case PixelLayout::Rgb16:
    case PixelLayout::Rgba16: {
      const std::size_t c = im.layout == PixelLayout::Rgb16 ? 3 : 4;
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = luma_u8(load<std::uint16_t>(im.data, i * c) >> 8, load<std::uint16_t>(im.data, i * c + 1) >> 8,
                         load<std::uint16_t>(im.data, i * c + 2) >> 8);
      }
      break;
    }
    case PixelLayout::Rgb32F:
    case PixelLayout::Rgba32F: {
      const std::size_t c = im.layout == PixelLayout::Rgb32F ? 3 : 4;
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = luma_f(load<float>(im.data, i * c), load<float>(im.data, i * c + 1), load<float>(im.data, i * c + 2));
      }
      break;
    }
  }
  return out;
}

std::vector<std::string> vision_languages(std::span<const core::Language> languages) {
  using L = core::Language;
  std::vector<std::string> out;
  bool chinese = false;
  for (const auto l : languages) {
    const char* code = nullptr;
    switch (l) {
      case L::English:
        code = "en-US";
        break;
      case L::Spanish:
        code = "es-ES";
        break;
      case L::French:
        code = "fr-FR";
        break;
      case L::German:
        code = "de-DE";
        break;
      case L::Italian:
        code = "it-IT";
        break;
      case L::Portuguese:
        code = "pt-BR";
        break;
      case L::Russian:
        code = "ru-RU";
        break;
      case L::Chinese:
        code = "zh-Hans";
        chinese = true;
        break;
      case L::Korean:
        code = "ko-KR";
        break;
      case L::Japanese:
        code = "ja-JP";
        break;
      case L::Ukrainian:
        code = "uk-UA";
        break;
      case L::Thai:
        code = "th-TH";
        break;
      case L::Arabic:
        code = "ar-SA";
        break;
      default:
        break;
    }
    if (code) out.emplace_back(code);
  }
  if (chinese && std::find(out.begin(), out.end(), "zh-Hant") == out.end()) out.emplace_back("zh-Hant");
  return out;
}

std::optional<std::string> tesseract_language(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"en-US", "eng"}, {"es-ES", "spa"}, {"fr-FR", "fra"},       {"de-DE", "deu"},       {"it-IT", "ita"},
      {"pt-BR", "por"}, {"ru-RU", "rus"}, {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"ko-KR", "kor"},
      {"ja-JP", "jpn"}, {"uk-UA", "ukr"}, {"th-TH", "tha"},       {"ar-SA", "ara"},
  };
  for (const auto& [v, t] : table) {
    if (v == code) return std::string(t);
  }
  return std::nullopt;
}

std::uint64_t ocr_failure_count() { return g_failures.load(); }

OcrResult recognize_text_with(OcrBackend& backend, const ImageView& image, std::span<const core::Language> languages) {
  OcrResult empty;
  OcrRequest request;
  request.languages = vision_languages(languages);
  request.uses_language_correction = false;
  const auto grey = to_luma8(image);
  if (image.width == 0 || image.height == 0) {
    log::error(kLog, "Cannot perform OCR on zero-dimension image ({}x{})", image.width, image.height);
    return empty;
  }
  std::expected<std::vector<OcrObservation>, OcrBackendError> r;
  try {
    r = backend.recognize(grey, image.width, image.height, request);
  } catch (const std::exception& e) {
    note_failure(e.what());
    return empty;
  }
  if (!r) {
    switch (r.error().kind) {
      case OcrBackendError::Kind::PixelBuffer:
        log::error(kLog, "Failed to create pixel buffer for OCR ({}x{}): {}", image.width, image.height,
                   r.error().status);
        break;
      case OcrBackendError::Kind::Handler:
        log::error(kLog, "Failed to create image request handler for OCR");
        break;
      case OcrBackendError::Kind::Perform:
        note_failure(r.error().message);
        break;
    }
    return empty;
  }
  if (r->empty()) return empty;

  OcrResult out;
  std::vector<OcrWord> words;
  bool first_line = true;
  for (const auto& obs : *r) {
    if (!obs.candidate || obs.candidate->empty()) continue;
    const std::string& line = *obs.candidate;
    if (!first_line) out.text.push_back('\n');
    first_line = false;
    out.text += line;
    out.confidence += static_cast<double>(obs.confidence);
    std::size_t skipped = 0;
    std::uint32_t position = 0;
    for (const auto& w : split_unicode_words(line)) {
      ++position;
      OcrBoxResult b = obs.box_for_range ? obs.box_for_range(w.utf16_start, w.utf16_length) : OcrBoxResult{};
      if (!b.box) {
        ++skipped;
        if (b.error) {
          log::warn(kLog, "Apple Vision OCR bounding box failed for word range {}+{}: {}", w.utf16_start,
                    w.utf16_length, *b.error);
        }
        continue;
      }
      OcrWord word;
      word.text = std::string(w.text);
      word.left = b.box->x;
      word.top = 1.0 - b.box->y - b.box->height;
      word.width = b.box->width;
      word.height = b.box->height;
      word.conf = static_cast<double>(obs.confidence);
      word.word_num = position;
      words.push_back(std::move(word));
    }
    if (skipped > 0) log::warn(kLog, "Apple Vision OCR skipped {} words with missing bounding boxes", skipped);
  }
  out.words_json = write_ocr_word_list(words);
  return out;
}

OcrResult recognize_text_vision(const ImageView& image, std::span<const core::Language> languages) {
  return recognize_text_with(*ocr_backend(), image, languages);
}

OcrResult recognize_text_vision(const sck_capture::RgbaFrame& image, std::span<const core::Language> languages) {
  return recognize_text_vision(image_view(image), languages);
}

std::string format_ocr_number(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[512];
  const auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  std::string s(buf, p);
  if (s == "-0") s = "0";
  return s;
}

std::string write_ocr_word_list(const std::vector<OcrWord>& words) {
  std::string out;
  out.reserve(words.size() * 200 + 2);
  core::JsonWriter w(out);
  w.begin_array();
  for (const auto& word : words) {
    // Keys in ascending byte order.
    w.begin_object()
        .member("block_num", "0")
        .member("conf", format_ocr_number(word.conf))
        .member("height", format_ocr_number(word.height))
        .member("left", format_ocr_number(word.left))
        .member("level", "0")
        .member("line_num", "0")
        .member("page_num", "0")
        .member("par_num", "0")
        .member("text", word.text)
        .member("top", format_ocr_number(word.top))
        .member("width", format_ocr_number(word.width))
        .member("word_num", std::to_string(word.word_num))
        .end_object();
  }
  w.end_array();
  return out;
}

std::expected<std::vector<OcrWordRecord>, core::JsonError> json_parse_ocr_word_list(std::string_view text) {
  core::JsonReader r(text);
  std::vector<OcrWordRecord> out;
  VISTREL_TRY(auto kind, r.peek_kind());
  if (kind != core::JsonValueKind::array) {
    VISTREL_TRY(auto found, r.describe_next());
    return std::unexpected(r.invalid_type(found, "a sequence"));
  }
  VISTREL_TRY_VOID(r.begin_array());
  for (std::size_t index = 0;; ++index) {
    VISTREL_TRY(auto more, r.next_element());
    if (!more) break;
    r.path().push_index(index);
    VISTREL_TRY(auto k, r.peek_kind());
    if (k != core::JsonValueKind::object) {
      VISTREL_TRY(auto found, r.describe_next());
      return std::unexpected(r.invalid_type(found, "a map"));
    }
    VISTREL_TRY_VOID(r.begin_object());
    OcrWordRecord rec;
    for (;;) {
      VISTREL_TRY(auto key, r.next_key());
      if (!key) break;
      if (rec.contains(*key)) return std::unexpected(r.data_error(fmt::format("duplicate key `{}`", *key)));
      r.path().push_member(*key);
      VISTREL_TRY(auto value, r.read_string());
      r.path().pop();
      rec.emplace(std::move(*key), std::move(value));
    }
    r.path().pop();
    out.push_back(std::move(rec));
  }
  VISTREL_TRY_VOID(r.finish());
  return out;
}

std::shared_ptr<OcrBackend> ocr_backend() {
  std::lock_guard lk(g_backend_mu);
  if (!g_backend) {
    const char* env = std::getenv("VISTREL_OCR_BACKEND");
    const std::string choice = env ? env : "";
    if (choice.rfind("scripted:", 0) == 0) {
      g_backend = make_scripted_ocr_backend_from_file(choice.substr(9));
    } else {
      if (!choice.empty() && choice != "tesseract") {
        log::error(kLog, "unknown VISTREL_OCR_BACKEND '{}' (expected tesseract or scripted:<file>); using tesseract",
                   choice);
      }
      g_backend = make_tesseract_backend();
    }
  }
  return g_backend;
}

std::shared_ptr<OcrBackend> set_ocr_backend(std::shared_ptr<OcrBackend> backend) {
  std::lock_guard lk(g_backend_mu);
  return std::exchange(g_backend, std::move(backend));
}

// A word list with the PII pass over every value. The words' texts are passed
// together, joined by spaces, so a match split over words (a value after its keyword, a card
// number in groups) is caught as it is in the frame's text; each word keeps what the pass kept
// of it, with the placeholder where a match begins or goes on in it. A list that does not read
// as a word list is stored as "[]": unread, it cannot be redacted.
std::string redact_ocr_word_list(std::string_view words_json, WordListValues values) {
  auto words = json_parse_ocr_word_list(words_json);
  // Its text is not logged: it is what the pass would have redacted.
  if (!words) return "[]";
  std::string joined;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(words->size());
  for (std::size_t i = 0; i < words->size(); ++i) {
    if (i > 0) joined.push_back(' ');
    const std::size_t start = joined.size();
    if (auto it = (*words)[i].find("text"); it != (*words)[i].end()) joined += it->second;
    ranges.emplace_back(start, joined.size());
  }
  const auto pass = core::pii_removal::redact_with_spans(joined);
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  for (std::size_t i = 0; i < words->size(); ++i) {
    const auto [begin, end] = ranges[i];
    w.begin_object();
    for (const auto& [key, value] : (*words)[i]) {
      if (key != "text") {
        if (values == WordListValues::all)
          w.member(key, core::pii_removal::remove_passwords(value));
        else
          w.member(key, value);
        continue;
      }
      std::string text;
      std::size_t pos = begin;
      for (const auto& span : pass.spans) {
        if (span.end <= begin) continue;
        if (span.start >= end) break;
        const std::size_t from = std::max(span.start, begin);
        text.append(joined, pos, from - pos);
        text += span.placeholder;
        pos = std::min(span.end, end);
      }
      text.append(joined, pos, end - pos);
      w.member(key, text);
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

}  // namespace vistrel::screen
