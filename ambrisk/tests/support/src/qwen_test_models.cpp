#include "vistrel/ambrisk/testing/qwen_test_models.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

namespace vistrel::ambrisk::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kVocabRows = 151936;
constexpr int kPromptLastToken = 198;

std::uint64_t dtype_size(const std::string& dtype) { return dtype == "F32" ? 4 : 2; }

void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t at) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const auto n = ::pwrite(fd, p, size, static_cast<off_t>(at));
    if (n <= 0) throw std::runtime_error("pwrite failed");
    p += n;
    at += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> bf16_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto b = to_bf16(values[i]);
    std::memcpy(out.data() + 2 * i, &b, 2);
  }
  return out;
}

SafetensorsTensor tensor(std::string name, std::vector<std::int64_t> shape) {
  return SafetensorsTensor{.name = std::move(name), .shape = std::move(shape)};
}

}  // namespace

std::uint64_t SafetensorsTensor::element_count() const {
  std::uint64_t n = 1;
  for (auto d : shape) n *= static_cast<std::uint64_t>(d);
  return n;
}

std::uint64_t SafetensorsTensor::byte_size() const { return element_count() * dtype_size(dtype); }

std::uint16_t to_bf16(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return static_cast<std::uint16_t>(bits >> 16);
}

void write_safetensors(const fs::path& file, const std::vector<SafetensorsTensor>& tensors) {
  std::string header = "{";
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    header +=
        fmt::format(R"({}"{}":{{"dtype":"{}","shape":[{}],"data_offsets":[{},{}]}})", header.size() > 1 ? "," : "",
                    t.name, t.dtype, fmt::join(t.shape, ","), offset, offset + t.byte_size());
    offset += t.byte_size();
  }
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  const std::uint64_t n = header.size();
  const std::uint64_t data_start = 8 + n;
  if (::ftruncate(fd, static_cast<off_t>(data_start + offset)) != 0) {
    ::close(fd);
    throw std::runtime_error("ftruncate failed");
  }
  std::uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  pwrite_all(fd, len, 8, 0);
  pwrite_all(fd, header.data(), header.size(), 8);
  std::uint64_t at = data_start;
  for (const auto& t : tensors) {
    for (const auto& [where, bytes] : t.patches) pwrite_all(fd, bytes.data(), bytes.size(), at + where);
    at += t.byte_size();
  }
  ::close(fd);
}

std::vector<SafetensorsTensor> qwen_model_tensors(const qwen_sizes& s) {
  std::vector<SafetensorsTensor> out;
  const std::int64_t c = s.enc_conv_channels, d = s.enc_d_model, f = s.enc_ffn_dim, o = s.enc_output_dim;
  const std::string enc = "thinker.audio_tower.";
  for (const char* conv : {"conv2d1", "conv2d2", "conv2d3"}) {
    const std::int64_t in = std::string(conv) == "conv2d1" ? 1 : c;
    out.push_back(tensor(enc + conv + ".weight", {c, in, 3, 3}));
    out.push_back(tensor(enc + conv + ".bias", {c}));
  }
  out.push_back(tensor(enc + "conv_out.weight", {d, c * 16}));
  for (int i = 0; i < s.enc_layers; ++i) {
    const auto l = fmt::format("{}layers.{}.", enc, i);
    for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      out.push_back(tensor(l + "self_attn." + p + ".weight", {d, d}));
      out.push_back(tensor(l + "self_attn." + p + ".bias", {d}));
    }
    out.push_back(tensor(l + "self_attn_layer_norm.weight", {d}));
    out.push_back(tensor(l + "self_attn_layer_norm.bias", {d}));
    out.push_back(tensor(l + "fc1.weight", {f, d}));
    out.push_back(tensor(l + "fc1.bias", {f}));
    out.push_back(tensor(l + "fc2.weight", {d, f}));
    out.push_back(tensor(l + "fc2.bias", {d}));
    out.push_back(tensor(l + "final_layer_norm.weight", {d}));
    out.push_back(tensor(l + "final_layer_norm.bias", {d}));
  }
  out.push_back(tensor(enc + "ln_post.weight", {d}));
  out.push_back(tensor(enc + "ln_post.bias", {d}));
  out.push_back(tensor(enc + "proj1.weight", {d, d}));
  out.push_back(tensor(enc + "proj1.bias", {d}));
  out.push_back(tensor(enc + "proj2.weight", {o, d}));
  out.push_back(tensor(enc + "proj2.bias", {o}));

  const std::int64_t h = s.dec_hidden, hd = s.dec_head_dim, inter = s.dec_intermediate;
  const std::int64_t qw = s.dec_heads * hd, kvw = s.dec_kv_heads * hd;
  out.push_back(tensor("thinker.model.embed_tokens.weight", {kVocabRows, h}));
  for (int i = 0; i < s.dec_layers; ++i) {
    const auto l = fmt::format("thinker.model.layers.{}.", i);
    out.push_back(tensor(l + "self_attn.q_proj.weight", {qw, h}));
    out.push_back(tensor(l + "self_attn.k_proj.weight", {kvw, h}));
    out.push_back(tensor(l + "self_attn.v_proj.weight", {kvw, h}));
    out.push_back(tensor(l + "self_attn.o_proj.weight", {h, qw}));
    out.push_back(tensor(l + "self_attn.q_norm.weight", {hd}));
    out.push_back(tensor(l + "self_attn.k_norm.weight", {hd}));
    out.push_back(tensor(l + "input_layernorm.weight", {h}));
    out.push_back(tensor(l + "post_attention_layernorm.weight", {h}));
    out.push_back(tensor(l + "mlp.gate_proj.weight", {inter, h}));
    out.push_back(tensor(l + "mlp.up_proj.weight", {inter, h}));
    out.push_back(tensor(l + "mlp.down_proj.weight", {h, inter}));
  }
  out.push_back(tensor("thinker.model.norm.weight", {h}));
  return out;
}

void fill_random(std::vector<SafetensorsTensor>& tensors, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (auto& t : tensors) {
    const auto n = t.element_count();
    std::vector<float> v(n);
    const bool norm = t.shape.size() == 1 && t.name.ends_with(".weight");
    const float scale =
        t.shape.size() >= 2 ? 1.0f / std::sqrt(static_cast<float>(n / static_cast<std::uint64_t>(t.shape[0]))) : 0.1f;
    for (auto& x : v) x = (norm ? 1.0f : 0.0f) + scale * unit(rng);
    if (t.dtype == "F32") {
      std::vector<std::uint8_t> bytes(n * 4);
      std::memcpy(bytes.data(), v.data(), bytes.size());
      t.patches = {{0, std::move(bytes)}};
    } else {
      t.patches = {{0, bf16_bytes(v)}};
    }
  }
}

void write_vocab(const fs::path& dir, const std::vector<std::pair<std::string, int>>& entries) {
  std::string json = "{";
  for (const auto& [text, id] : entries) json += fmt::format(R"({}"{}": {})", json.size() > 1 ? ", " : "", text, id);
  json += "}";
  std::ofstream(dir / "vocab.json", std::ios::binary) << json;
}

void write_random_model(const fs::path& dir, std::uint32_t seed) {
  fs::create_directories(dir);
  auto tensors = qwen_model_tensors(qwen_test_tiny_sizes());
  fill_random(tensors, seed);
  write_safetensors(dir / "model.safetensors", tensors);
  write_vocab(dir, {});
}

void write_scripted_model(const fs::path& dir, const std::vector<int>& tokens,
                          const std::vector<std::pair<std::string, int>>& vocab) {
  const auto sizes = qwen_test_tiny_sizes();
  const int h = sizes.dec_hidden, half = h / 2;
  if (tokens.empty() || static_cast<int>(tokens.size()) > half - 3) throw std::invalid_argument("chain length");
  fs::create_directories(dir);
  auto tensors = qwen_model_tensors(sizes);
  // The final norm weighs the first half +1 and the second half -1, so a row's score against
  // another is sum(+) - sum(-) over shared columns: each chain row shares a growing weight with
  // its successor and pays for itself through its own negative column.
  std::vector<int> chain = {kPromptLastToken};
  chain.insert(chain.end(), tokens.begin(), tokens.end());
  for (auto& t : tensors) {
    if (t.name == "thinker.model.norm.weight") {
      std::vector<float> w(h, 1.0f);
      for (int i = half; i < h; ++i) w[i] = -1.0f;
      t.patches = {{0, bf16_bytes(w)}};
    }
    if (t.name != "thinker.model.embed_tokens.weight") continue;
    for (std::size_t j = 0; j < chain.size(); ++j) {
      std::vector<float> row(h, 0.0f);
      const auto a = static_cast<float>(j + 1);
      row[j] = a;
      const bool last = j + 1 == chain.size();
      if (!last) row[j + 1] = a + 1;
      row[half + j] = a + 1;
      const auto at = static_cast<std::uint64_t>(chain[j]) * static_cast<std::uint64_t>(h) * 2;
      t.patches.emplace_back(at, bf16_bytes(row));
    }
  }
  write_safetensors(dir / "model.safetensors", tensors);
  write_vocab(dir, vocab);
}

std::vector<float> samples_for_frames(int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-0.1f, 0.1f);
  std::vector<float> s(static_cast<std::size_t>(frames) * 160);
  for (auto& x : s) x = unit(rng);
  return s;
}

}  // namespace vistrel::ambrisk::testing
