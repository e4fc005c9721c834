#pragma once
// Parakeet TDT over ONNX Runtime: log-mel features, one encoder run per buffer, then greedy
// token-and-duration decoding with the joint network, and text from the vocabulary (U+2581 marks
// a word start). Blocking; one caller at a time.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/ambrisk/speech_model.hpp"

namespace vistrel::ambrisk {

// 128 x frames normalised log-mel features, row-major (band, frame), of 16 kHz samples.
struct ParakeetFeatures {
  std::size_t frames = 0;
  std::vector<float> values;
};
ParakeetFeatures parakeet_features(std::span<const float> samples_16k);

// "token id" lines into texts indexed by id; the list is as long as the largest id plus one.
std::expected<std::vector<std::string>, SpeechModelError> parse_parakeet_vocab(std::string_view text);
// Ids from here on are refused: one line would otherwise size the list to gigabytes.
inline constexpr std::uint64_t kMaxVocabId = 1'048'576;

// The first candidate present in `dir`, or ModelNotFound "none of [\"a\", \"b\"] found in <dir>".
std::expected<std::filesystem::path, SpeechModelError> first_existing(const std::filesystem::path& dir,
                                                                      std::initializer_list<std::string_view> names);

// The joint network's pick: the largest of the first `vocab_size` logits and of the rest (the
// durations, 0 when there are none); ties go to the last index.
struct TokenChoice {
  std::size_t token = 0;
  std::size_t duration = 0;
};
TokenChoice choose_token(std::span<const float> logits, std::size_t vocab_size);

class ParakeetModel : public SpeechModel {
 public:
  ~ParakeetModel() override;
  std::expected<ModelTranscript, SpeechModelError> transcribe(const float* samples, std::size_t count,
                                                              std::uint32_t sample_rate) override;
  std::string_view name() const override { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  std::size_t vocab_size() const { return vocab_.size(); }

  struct Sessions;

 private:
  friend std::expected<std::unique_ptr<ParakeetModel>, SpeechModelError> load_parakeet(
      const std::filesystem::path& dir);
  ParakeetModel() = default;

  std::unique_ptr<Sessions> sessions_;
  std::vector<std::string> vocab_;
  std::string name_ = "parakeet";
};

// The model of a folder holding the encoder, the joint network and "vocab.txt" (the int8 files
// preferred).
std::expected<std::unique_ptr<ParakeetModel>, SpeechModelError> load_parakeet(const std::filesystem::path& dir);

}  // namespace vistrel::ambrisk
