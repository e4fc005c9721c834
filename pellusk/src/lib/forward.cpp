#include <algorithm>

#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"

namespace vistrel::pellusk {

std::expected<Tensor, PelluskError> forward(const PelluskModel& model, const TokenIds& ids, const Tensor& mask) {
  VISTREL_TRY_VOID(check_device(model.device));
  if (ids.shape.size() != 2) {
    return std::unexpected(tensor_error(fmt::format("input_ids {} must have two dimensions", shape_text(ids.shape))));
  }
  const std::size_t b = ids.shape[0], t = ids.shape[1];
  if (ids.values.size() != b * t) return std::unexpected(tensor_error("input_ids hold fewer values than their shape"));
  if (mask.shape() != ids.shape) {
    return std::unexpected(tensor_error(
        fmt::format("attention_mask {} does not fit input_ids {}", shape_text(mask.shape()), shape_text(ids.shape))));
  }
  if (model.embedding.rank() != 2) return std::unexpected(tensor_error("embedding is not [vocab, H]"));
  const std::size_t vocab = model.embedding.dim(0), h = model.embedding.dim(1);
  const std::size_t labels = model.classifier.rank() == 2 ? model.classifier.dim(0) : 0;
  if (t == 0 || b == 0) return Tensor::zeros({b, t, labels});
  Tensor x = Tensor::zeros({b, t, h});
  for (std::size_t i = 0; i < b * t; ++i) {
    const std::int64_t id = ids.values[i];
    if (id < 0 || static_cast<std::uint64_t>(id) >= vocab) {
      return std::unexpected(
          tensor_error(fmt::format("index_select: token id {} out of range for an embedding of {} rows", id, vocab)));
    }
    std::copy_n(model.embedding.data() + static_cast<std::size_t>(id) * h, h, x.mutable_data() + i * h);
  }
  for (const auto& block : model.blocks) {
    VISTREL_TRY(x, attention_forward(block.attention, x, mask));
    VISTREL_TRY(x, moe_forward(block.moe, x));
  }
  VISTREL_TRY(x, rms_norm(x, model.norm));
  return linear(x, model.classifier, nullptr);
}

}  // namespace vistrel::pellusk
