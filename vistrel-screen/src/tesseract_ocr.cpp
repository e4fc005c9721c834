// Tesseract 5 as the OCR backend: one observation per text line (words joined by one space),
// line confidence / 100, word boxes normalised to a bottom-left origin.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/own_thread.hpp"
#include "vistrel/screen/ocr.hpp"
#include "vistrel/screen/utils.hpp"

namespace vistrel::screen {
namespace {

constexpr std::string_view kLog = "vistrel_screen::apple";

std::string package_for(std::string lang) {
  for (char& c : lang) {
    if (c == '_') c = '-';
  }
  return "tesseract-ocr-" + lang;
}

// Where Tesseract looks for traineddata, in its own order of preference.
std::vector<std::filesystem::path> tessdata_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* p = std::getenv("TESSDATA_PREFIX"); p && *p) dirs.emplace_back(p);
  dirs.emplace_back("/usr/share/tesseract-ocr/5/tessdata");
  dirs.emplace_back("/usr/share/tesseract-ocr/4.00/tessdata");
  dirs.emplace_back("/usr/share/tessdata");
  return dirs;
}

bool traineddata_present(const std::string& lang) {
  std::error_code ec;
  for (const auto& d : tessdata_dirs()) {
    if (std::filesystem::exists(d / (lang + ".traineddata"), ec)) return true;
  }
  return false;
}

struct Engine {
  std::mutex mu;  // one call at a time on an instance
  tesseract::TessBaseAPI api;
  bool ready = false;
};

struct LineWord {
  std::size_t start = 0, length = 0;
  OcrBox box;
};

class TesseractBackend final : public OcrBackend {
 public:
  ~TesseractBackend() override {
    thread_.call([this] { engines_.clear(); });
  }

  std::string name() const override { return "tesseract"; }

  std::expected<std::vector<OcrObservation>, OcrBackendError> recognize(std::span<const std::uint8_t> grey,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        const OcrRequest& request) override {
    // Every call on the engine's own thread: Tesseract's allocations of a call (tens of MB, freed at
    // its end, with its lasting state resized among them) then come from one thread's arena and
    // cache, instead of from whichever pool thread ran the call; on a 10-minute soak that kept the
    // peak RSS 8 MB lower and the heap's free chunks growing at about half the rate.
    return thread_.call([&] { return recognize_here(grey, width, height, request); });
  }

 private:
  std::expected<std::vector<OcrObservation>, OcrBackendError> recognize_here(std::span<const std::uint8_t> grey,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             const OcrRequest& request) {
    Engine* engine = engine_for(request.languages);
    if (!engine)
      return std::unexpected(OcrBackendError{OcrBackendError::Kind::Perform, 0, "Tesseract is not available"});
    std::lock_guard lk(engine->mu);
    // Recognition runs on this thread alone. Tesseract asks for fixed-size OpenMP teams whose
    // threads spin while they wait: against the runtime's own threads a call took several times the
    // CPU of a single-threaded one, and on a busy machine up to fifty times the time. No parallel
    // level is active on this thread (a per-thread setting), so every team has one thread.
    omp_set_max_active_levels(0);
    auto& api = engine->api;
    api.SetImage(grey.data(), static_cast<int>(width), static_cast<int>(height), 1, static_cast<int>(width));
    api.SetSourceResolution(96);
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      return std::unexpected(OcrBackendError{OcrBackendError::Kind::Perform, 0, "Tesseract recognition failed"});
    }
    std::vector<OcrObservation> out;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    const double W = width, H = height;
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
        const float conf = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
        std::string line;
        auto words = std::make_shared<std::vector<LineWord>>();
        std::size_t u16 = 0;
        // Walk the line's words; the iterator ends on the line's last word.
        for (;;) {
          std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
          if (text && *text.get()) {
            const std::string word = text.get();
            int l = 0, t = 0, r = 0, b = 0;
            LineWord lw;
            if (!line.empty()) {
              line.push_back(' ');
              ++u16;
            }
            lw.start = u16;
            for (const auto& piece : split_unicode_words(word)) lw.length = piece.utf16_start + piece.utf16_length;
            if (it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) {
              lw.box = {l / W, 1.0 - b / H, (r - l) / W, (b - t) / H};
              words->push_back(lw);
            }
            line += word;
            u16 += lw.length;
          }
          if (it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD)) break;
          if (!it->Next(tesseract::RIL_WORD)) break;
        }
        if (line.empty()) continue;
        OcrObservation obs;
        obs.candidate = std::move(line);
        obs.confidence = conf;
        obs.box_for_range = [words](std::size_t start, std::size_t length) -> OcrBoxResult {
          for (const auto& w : *words) {
            if (w.start == start && w.length == length) return OcrBoxResult{w.box, std::nullopt};
          }
          return OcrBoxResult{};
        };
        out.push_back(std::move(obs));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    // A recognition frees tens of megabytes of page images and results at once; the allocator keeps
    // them for the next call unless asked to give them back.
    malloc_trim(0);
    return out;
  }

  // One engine per language set; missing languages are logged once and left out.
  Engine* engine_for(const std::vector<std::string>& vision_codes) {
    std::lock_guard lk(mu_);
    std::vector<std::string> langs;
    for (const auto& code : vision_codes) {
      auto t = tesseract_language(code);
      if (!t || std::find(langs.begin(), langs.end(), *t) != langs.end()) continue;
      if (!traineddata_present(*t)) {
        if (reported_missing_.insert(*t).second) {
          log::warn(kLog, "OCR language {} left out: its traineddata is not installed (package {})", *t,
                    package_for(*t));
        }
        continue;
      }
      langs.push_back(*t);
    }
    if (langs.empty()) langs.push_back("eng");
    std::string key;
    for (const auto& l : langs) key += (key.empty() ? "" : "+") + l;
    auto& slot = engines_[key];
    if (!slot) {
      slot = std::make_unique<Engine>();
      slot->api.SetVariable("debug_file", "/dev/null");
      const int rc = slot->api.Init(nullptr, key.c_str(), tesseract::OEM_LSTM_ONLY);
      slot->ready = rc == 0;
      if (!slot->ready && failed_init_.insert(key).second) {
        std::vector<std::string> pkgs;
        for (const auto& l : langs) pkgs.push_back(package_for(l));
        log::error(kLog, "Tesseract failed to initialise for {}: install {}", key,
                   fmt::format("{}", fmt::join(pkgs, ", ")));
      }
      if (slot->ready) slot->api.SetPageSegMode(tesseract::PSM_AUTO);
    }
    return slot->ready ? slot.get() : nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Engine>> engines_;
  std::set<std::string> reported_missing_;
  std::set<std::string> failed_init_;
  runtime::OwnThread thread_;  // last: its calls use the members above
};

}  // namespace

std::shared_ptr<OcrBackend> make_tesseract_backend() { return std::make_shared<TesseractBackend>(); }

}  // namespace vistrel::screen
