#include "vistrel/pellusk/tensor.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vistrel::pellusk {

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::size_t Tensor::numel() const {
  std::size_t n = 1;
  for (auto d : shape_) n *= d;
  return n;
}

Tensor Tensor::zeros(Shape shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  return from_values(std::move(shape), std::vector<float>(n, 0.0f));
}

Tensor Tensor::from_values(Shape shape, std::vector<float> values) {
  auto storage = std::make_shared<std::vector<float>>(std::move(values));
  Tensor t;
  t.shape_ = std::move(shape);
  t.data_ = storage->data();
  t.owner_ = std::move(storage);
  t.owned_ = true;
  return t;
}

Tensor Tensor::view(Shape shape, const float* data, std::shared_ptr<const void> owner) {
  Tensor t;
  t.shape_ = std::move(shape);
  t.data_ = data;
  t.owner_ = std::move(owner);
  return t;
}

float* Tensor::mutable_data() { return owned_ ? const_cast<float*>(data_) : nullptr; }

std::expected<Tensor, PelluskError> Tensor::reshape(Shape shape) const {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  if (n != numel()) {
    return std::unexpected(
        tensor_error(fmt::format("cannot reshape {} into {}", shape_text(shape_), shape_text(shape))));
  }
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

PelluskError tensor_error(std::string message) { return pellusk_error(PelluskErrorKind::Tensor, std::move(message)); }

std::expected<void, PelluskError> check_device(const Device& device) {
  switch (device.kind) {
    case DeviceKind::Cpu:
      return {};
    case DeviceKind::Metal:
      return std::unexpected(tensor_error("device metal is not available on this machine (CPU only)"));
    case DeviceKind::Cuda:
      return std::unexpected(tensor_error("device cuda is not available on this machine (CPU only)"));
  }
  return std::unexpected(tensor_error("unknown device"));
}

}  // namespace vistrel::pellusk
