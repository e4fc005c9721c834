#include "vistrel/screen/scripted_ocr.hpp"

#include <fstream>
#include <sstream>

#include "vistrel/screen/utils.hpp"

namespace vistrel::screen {

ScriptedOcrBackend::ScriptedOcrBackend(nlohmann::json script) : script_(std::move(script)) {}

std::expected<std::vector<OcrObservation>, OcrBackendError> ScriptedOcrBackend::recognize(std::span<const std::uint8_t>,
                                                                                          std::uint32_t, std::uint32_t,
                                                                                          const OcrRequest& request) {
  nlohmann::json result = nlohmann::json::object();
  {
    std::lock_guard lk(mu_);
    const int n = calls_++;
    last_request_ = request;
    const auto it = script_.find("results");
    if (it != script_.end() && it->is_array() && !it->empty()) {
      result = (*it)[std::min<std::size_t>(static_cast<std::size_t>(n), it->size() - 1)];
    }
  }
  if (result.contains("error")) {
    return std::unexpected(OcrBackendError{OcrBackendError::Kind::Perform, 0, result["error"].get<std::string>()});
  }
  if (result.contains("pixel_buffer_status")) {
    return std::unexpected(
        OcrBackendError{OcrBackendError::Kind::PixelBuffer, result["pixel_buffer_status"].get<std::int32_t>(), {}});
  }
  if (result.value("handler_nil", false))
    return std::unexpected(OcrBackendError{OcrBackendError::Kind::Handler, 0, {}});

  std::vector<OcrObservation> out;
  for (const auto& o : result.value("observations", nlohmann::json::array())) {
    OcrObservation obs;
    if (o.contains("candidate") && o["candidate"].is_string()) obs.candidate = o["candidate"].get<std::string>();
    obs.confidence = o.value("confidence", 0.0f);
    const auto words = obs.candidate ? split_unicode_words(*obs.candidate) : std::vector<TextWord>{};
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, OcrBoxResult>> boxes;
    const auto list = o.value("boxes", nlohmann::json::array());
    for (std::size_t i = 0; i < words.size() && i < list.size(); ++i) {
      OcrBoxResult b;
      const auto& j = list[i];
      if (j.is_array() && j.size() == 4) {
        b.box = OcrBox{j[0].get<double>(), j[1].get<double>(), j[2].get<double>(), j[3].get<double>()};
      } else if (j.is_object() && j.contains("error")) {
        b.error = j["error"].get<std::string>();
      }
      boxes.push_back({{words[i].utf16_start, words[i].utf16_length}, b});
    }
    auto ranges = ranges_;
    obs.box_for_range = [boxes = std::move(boxes), ranges, this](std::size_t start, std::size_t len) -> OcrBoxResult {
      {
        std::lock_guard lk(mu_);
        ranges->push_back({start, len});
      }
      for (const auto& [range, b] : boxes) {
        if (range.first == start && range.second == len) return b;
      }
      return OcrBoxResult{};
    };
    out.push_back(std::move(obs));
  }
  return out;
}

int ScriptedOcrBackend::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

OcrRequest ScriptedOcrBackend::last_request() const {
  std::lock_guard lk(mu_);
  return last_request_;
}

std::vector<std::pair<std::size_t, std::size_t>> ScriptedOcrBackend::range_requests() const {
  std::lock_guard lk(mu_);
  return *ranges_;
}

// A script that cannot be read fails every recognition with the reason.
std::shared_ptr<OcrBackend> make_scripted_ocr_backend_from_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  auto j = in ? nlohmann::json::parse(ss.str(), nullptr, false) : nlohmann::json();
  if (!in || j.is_discarded()) {
    return std::make_shared<ScriptedOcrBackend>(
        nlohmann::json{{"results", {{{"error", "cannot read OCR script \"" + path + "\""}}}}});
  }
  return std::make_shared<ScriptedOcrBackend>(std::move(j));
}

}  // namespace vistrel::screen
