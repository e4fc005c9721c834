#pragma once
// The scripted OCR backend. Script:
//   {"results": [result, ...]}  one per call, the last repeats; result =
//     {"observations": [{"candidate": text | null, "confidence": f, "boxes": [box, ...]}]}
//       box = [x, y, w, h] (normalised, bottom-left origin) | null (no box) | {"error": text}
//       boxes are given per word of the candidate, in order
//     | {"error": text} (performing fails) | {"pixel_buffer_status": n} | {"handler_nil": true}
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vistrel/screen/ocr.hpp"

namespace vistrel::screen {

class ScriptedOcrBackend final : public OcrBackend {
 public:
  explicit ScriptedOcrBackend(nlohmann::json script);
  std::string name() const override { return "scripted"; }
  std::expected<std::vector<OcrObservation>, OcrBackendError> recognize(std::span<const std::uint8_t> grey,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        const OcrRequest& request) override;

  int calls() const;
  OcrRequest last_request() const;
  // (start, length) of every box asked for, in order.
  std::vector<std::pair<std::size_t, std::size_t>> range_requests() const;

 private:
  nlohmann::json script_;
  mutable std::mutex mu_;
  int calls_ = 0;
  OcrRequest last_request_;
  std::shared_ptr<std::vector<std::pair<std::size_t, std::size_t>>> ranges_ =
      std::make_shared<std::vector<std::pair<std::size_t, std::size_t>>>();
};

}  // namespace vistrel::screen
