#pragma once
// Qwen3-ASR model folders for tests: safetensors files written from names and shapes (zero
// where nothing is written, as a sparse file), with random weights or a scripted generation,
// and the vocab.json beside them. Tiny sizes need the engine's size hook (qwen_test_set_config).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qwen_asr.h"

namespace vistrel::ambrisk::testing {

struct SafetensorsTensor {
  std::string name;
  std::string dtype = "BF16";
  std::vector<std::int64_t> shape;
  // Bytes written at an offset inside the tensor's data; everything else reads as zero.
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> patches;

  std::uint64_t element_count() const;
  std::uint64_t byte_size() const;
};

// The file's size is set first (ftruncate) and only the patches are written, so an all-zero
// model of real shapes takes no disk.
void write_safetensors(const std::filesystem::path& file, const std::vector<SafetensorsTensor>& tensors);

// Every tensor the engine reads for a model of these sizes, zero, matrices and vectors BF16.
std::vector<SafetensorsTensor> qwen_model_tensors(const qwen_sizes& sizes);
// Fills every tensor with deterministic random values: matrices around 0, norm weights around 1.
void fill_random(std::vector<SafetensorsTensor>& tensors, std::uint32_t seed);
// The F32 bits of `value` cut to BF16.
std::uint16_t to_bf16(float value);

// `vocab.json` from (byte-level text, id) pairs, or the text as given.
void write_vocab(const std::filesystem::path& dir, const std::vector<std::pair<std::string, int>>& entries);

// A tiny model with random weights (the vocabulary maps nothing).
void write_random_model(const std::filesystem::path& dir, std::uint32_t seed);

// A tiny model whose decoder layers are all zero, so each step's token is the embedding row with
// the best score against the fed token's own row: the rows are chained so that after the
// prompt (which ends with token 198) the model generates `tokens` in order. The last token's best
// row is its predecessor's, so unless it stops, the last two then repeat for ever. Tokens must be
// distinct, at most 29, and none 198.
void write_scripted_model(const std::filesystem::path& dir, const std::vector<int>& tokens,
                          const std::vector<std::pair<std::string, int>>& vocab);

// Later loads take the tiny sizes until the guard goes.
class ScopedTinySizes {
 public:
  ScopedTinySizes() {
    const auto tiny = qwen_test_tiny_sizes();
    qwen_test_set_config(&tiny);
  }
  ~ScopedTinySizes() { qwen_test_set_config(nullptr); }
  ScopedTinySizes(const ScopedTinySizes&) = delete;
  ScopedTinySizes& operator=(const ScopedTinySizes&) = delete;
};

// Samples (16 kHz) that make exactly `frames` mel frames.
std::vector<float> samples_for_frames(int frames, std::uint32_t seed = 1);

}  // namespace vistrel::ambrisk::testing
