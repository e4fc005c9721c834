#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/core/safetensors/safetensors.hpp"
#include "vistrel/pellusk/lib.hpp"

namespace vistrel::pellusk {
namespace {

namespace st = core::safetensors;

PelluskError corrupt(std::string message) {
  return pellusk_error(PelluskErrorKind::CheckpointCorrupt, std::move(message));
}

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// The whole of config.json; a missing file means the folder is not a model folder.
std::expected<std::string, PelluskError> read_config(const std::filesystem::path& dir) {
  const auto path = dir / "config.json";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return std::unexpected(pellusk_error(PelluskErrorKind::ModelDirNotFound, dir.string()));
    return std::unexpected(pellusk_error(PelluskErrorKind::Io, os_error(e)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(pellusk_error(PelluskErrorKind::Io, os_error(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<Tensor, PelluskError> to_tensor(const st::SafetensorsFile& file, const st::TensorEntry& e) {
  Shape shape(e.shape.begin(), e.shape.end());
  if (e.dtype == st::Dtype::F32) {
    auto raw = file.bytes(e);
    // Aligned f32 data is used in place, from the mapping.
    if (reinterpret_cast<std::uintptr_t>(raw.data()) % alignof(float) == 0) {
      return Tensor::view(std::move(shape), reinterpret_cast<const float*>(raw.data()), file.keep_alive());
    }
  }
  auto values = file.read_f32(e);
  if (!values) return std::unexpected(tensor_error(values.error().to_string()));
  return Tensor::from_values(std::move(shape), std::move(*values));
}

std::expected<Tensor, PelluskError> fetch(const std::map<std::string, Tensor>& tensors,
                                          const std::filesystem::path& dir, const std::string& name,
                                          const Shape& want) {
  VISTREL_TRY(auto t, get_tensor(tensors, dir, name));
  if (t.shape() != want) {
    return std::unexpected(
        corrupt(fmt::format("tensor `{}` has shape {}, expected {}", name, shape_text(t.shape()), shape_text(want))));
  }
  return t;
}

}  // namespace

std::expected<Tensor, PelluskError> get_tensor(const std::map<std::string, Tensor>& tensors,
                                               const std::filesystem::path& model_dir, std::string_view name) {
  auto it = tensors.find(std::string(name));
  if (it == tensors.end())
    return std::unexpected(corrupt(fmt::format("missing tensor `{}` in {}", name, model_dir.string())));
  return it->second;
}

std::expected<PelluskModel, PelluskError> load_privacy_filter_model(const std::filesystem::path& model_dir,
                                                                    const Device& device) {
  VISTREL_TRY_VOID(check_device(device));
  VISTREL_TRY(auto text, read_config(model_dir));
  VISTREL_TRY(auto config, parse_model_config(text));
  VISTREL_TRY_VOID(check_model_config(config));

  std::error_code ec;
  if (!std::filesystem::is_directory(model_dir, ec)) {
    return std::unexpected(pellusk_error(PelluskErrorKind::ModelDirNotFound, model_dir.string()));
  }
  std::vector<std::string> shards;
  std::filesystem::directory_iterator it(model_dir, ec), end;
  if (ec) return std::unexpected(pellusk_error(PelluskErrorKind::Io, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(pellusk_error(PelluskErrorKind::Io, ec.message()));
    const auto& p = it->path();
    if (p.extension() == ".safetensors") shards.push_back(p.filename().string());
  }
  if (ec) return std::unexpected(pellusk_error(PelluskErrorKind::Io, ec.message()));
  if (shards.empty())
    return std::unexpected(corrupt(fmt::format("no .safetensors files found in {}", model_dir.string())));
  std::sort(shards.begin(), shards.end());

  std::map<std::string, Tensor> tensors;
  for (const auto& name : shards) {
    auto file = st::SafetensorsFile::open(model_dir / name);
    if (!file) return std::unexpected(tensor_error(file.error().to_string()));
    for (const auto& e : file->tensors()) {
      if (tensors.contains(e.name)) {
        return std::unexpected(
            corrupt(fmt::format("duplicate tensor `{}` across shards in {}", e.name, model_dir.string())));
      }
      VISTREL_TRY(auto t, to_tensor(*file, e));
      tensors.emplace(e.name, std::move(t));
    }
  }

  const std::size_t h = config.hidden_size, n = config.num_attention_heads, kh = config.num_key_value_heads;
  const std::size_t d = config.head_dim, e = config.num_experts, inter = config.intermediate_size;
  const float eps = std::bit_cast<float>(std::uint32_t{0x3727C5AC});
  PelluskModel model;
  model.device = device;
  VISTREL_TRY(model.embedding, fetch(tensors, model_dir, "embedding.weight", {config.vocab_size, h}));
  VISTREL_TRY(model.norm.scale, fetch(tensors, model_dir, "norm.scale", {h}));
  model.norm.epsilon = eps;
  VISTREL_TRY(model.classifier, fetch(tensors, model_dir, "unembedding.weight", {config.num_labels, h}));

  std::shared_ptr<const RopeTable> rope;
  for (std::size_t i = 0; i < config.num_hidden_layers; ++i) {
    TransformerBlock block;
    auto& a = block.attention;
    const std::string attn = fmt::format("block.{}.attn", i), mlp = fmt::format("block.{}.mlp", i);
    VISTREL_TRY(a.norm.scale, fetch(tensors, model_dir, attn + ".norm.scale", {h}));
    a.norm.epsilon = eps;
    VISTREL_TRY(a.qkv_weight, fetch(tensors, model_dir, attn + ".qkv.weight", {(n + 2 * kh) * d, h}));
    VISTREL_TRY(a.qkv_bias, fetch(tensors, model_dir, attn + ".qkv.bias", {(n + 2 * kh) * d}));
    VISTREL_TRY(a.out_weight, fetch(tensors, model_dir, attn + ".out.weight", {h, n * d}));
    VISTREL_TRY(a.out_bias, fetch(tensors, model_dir, attn + ".out.bias", {h}));
    VISTREL_TRY(a.sinks, fetch(tensors, model_dir, attn + ".sinks", {n}));
    if (rope == nullptr) {
      // Every block's table is the same: built once and shared.
      VISTREL_TRY(auto table,
                  build_rope_table(d, config.initial_context_length, config.rope_theta, config.rope_scaling_factor,
                                   config.rope_ntk_alpha, config.rope_ntk_beta, device));
      rope = std::make_shared<const RopeTable>(std::move(table));
    }
    a.rope = rope;
    a.num_heads = n;
    a.num_kv_heads = kh;
    a.group = n / kh;
    a.head_dim = d;
    a.left_context = config.bidirectional_left_context;
    a.right_context = config.bidirectional_right_context;
    a.qk_scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(d)));
    a.score_scale = 1.0f;
    a.band_enabled = config.bidirectional_context;
    auto& m = block.moe;
    VISTREL_TRY(m.norm.scale, fetch(tensors, model_dir, mlp + ".norm.scale", {h}));
    m.norm.epsilon = eps;
    VISTREL_TRY(m.gate_weight, fetch(tensors, model_dir, mlp + ".gate.weight", {e, h}));
    VISTREL_TRY(m.gate_bias, fetch(tensors, model_dir, mlp + ".gate.bias", {e}));
    VISTREL_TRY(m.swiglu_weight, fetch(tensors, model_dir, mlp + ".swiglu.weight", {e, h, 2 * inter}));
    VISTREL_TRY(m.swiglu_bias, fetch(tensors, model_dir, mlp + ".swiglu.bias", {e, 2 * inter}));
    VISTREL_TRY(m.out_weight, fetch(tensors, model_dir, mlp + ".out.weight", {e, inter, h}));
    VISTREL_TRY(m.out_bias, fetch(tensors, model_dir, mlp + ".out.bias", {e, h}));
    m.num_experts = e;
    m.experts_per_token = config.experts_per_token;
    m.hidden_size = h;
    m.intermediate_size = inter;
    model.blocks.push_back(std::move(block));
  }
  model.config = std::move(config);
  return model;
}

}  // namespace vistrel::pellusk
