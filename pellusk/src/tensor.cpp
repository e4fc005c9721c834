#include "vistrel/pellusk/tensor.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vistrel::pellusk {
namespace {

// Per-thread reuse of large buffers: a forward pass makes the same intermediate tensors for every
// block, and fresh pages for each would cost more than the products (page faults, then zeroing).
constexpr std::size_t kPooledMinFloats = 16 * 1024;      // 64 KiB
constexpr std::size_t kPoolMaxFloats = 8 * 1024 * 1024;  // 32 MiB kept per thread
thread_local bool pool_gone = false;

struct BufferPool {
  std::vector<std::vector<float>> free;
  std::size_t floats = 0;
  ~BufferPool() { pool_gone = true; }
};

BufferPool& pool() {
  thread_local BufferPool p;
  return p;
}

// A pooled buffer keeps its old size: only `zero` buffers are cleared, the first n elements.
std::vector<float> take_buffer(std::size_t n, bool zero) {
  if (n >= kPooledMinFloats && !pool_gone) {
    auto& p = pool();
    std::size_t best = p.free.size();
    for (std::size_t i = 0; i < p.free.size(); ++i) {
      const std::size_t cap = p.free[i].capacity();
      if (cap >= n && cap <= 2 * n && (best == p.free.size() || cap < p.free[best].capacity())) best = i;
    }
    if (best != p.free.size()) {
      std::vector<float> v = std::move(p.free[best]);
      p.free.erase(p.free.begin() + static_cast<std::ptrdiff_t>(best));
      p.floats -= v.capacity();
      if (v.size() < n) v.resize(n);
      if (zero) std::fill_n(v.data(), n, 0.0f);
      return v;
    }
  }
  return std::vector<float>(n, 0.0f);
}

void give_buffer(std::vector<float>* v) {
  if (v->capacity() >= kPooledMinFloats && !pool_gone) {
    auto& p = pool();
    if (p.floats + v->capacity() <= kPoolMaxFloats) {
      p.floats += v->capacity();
      p.free.push_back(std::move(*v));
    }
  }
  delete v;
}

}  // namespace

std::string shape_text(const Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

std::size_t Tensor::numel() const {
  std::size_t n = 1;
  for (auto d : shape_) n *= d;
  return n;
}

Tensor Tensor::zeros(Shape shape) { return pooled(std::move(shape), true); }

Tensor Tensor::uninitialized(Shape shape) { return pooled(std::move(shape), false); }

Tensor Tensor::pooled(Shape shape, bool zero) {
  std::size_t n = 1;
  for (auto d : shape) n *= d;
  std::shared_ptr<std::vector<float>> storage(new std::vector<float>(take_buffer(n, zero)), give_buffer);
  Tensor t = view(std::move(shape), storage->data(), storage);
  t.owned_ = true;
  return t;
}

Tensor Tensor::from_values(Shape shape, std::vector<float> values) {
  std::shared_ptr<std::vector<float>> storage(new std::vector<float>(std::move(values)), give_buffer);
  Tensor t = view(std::move(shape), storage->data(), storage);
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
