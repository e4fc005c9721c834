#pragma once
// The model's tensors: row-major f32, owned or viewing a mapped weight file. Shapes are checked by
// the operations that use them; a shape that does not fit is a `Tensor` error, never a stray read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vistrel/pellusk/error.hpp"

namespace vistrel::pellusk {

using Shape = std::vector<std::size_t>;
// "[1, 4, 16]"
std::string shape_text(const Shape& shape);

class Tensor {
 public:
  Tensor() = default;
  static Tensor zeros(Shape shape);
  // Elements left as they are: only for a result that is written whole before it is read.
  static Tensor uninitialized(Shape shape);
  // `values.size()` must be the shape's product.
  static Tensor from_values(Shape shape, std::vector<float> values);
  // Viewing `data`, which `owner` keeps alive.
  static Tensor view(Shape shape, const float* data, std::shared_ptr<const void> owner);

  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::size_t dim(std::size_t i) const { return shape_[i]; }
  std::size_t numel() const;
  const float* data() const { return data_; }
  std::span<const float> values() const { return {data_, numel()}; }
  // Writable elements: only for tensors made by zeros() or from_values().
  float* mutable_data();

  // The same elements under another shape of the same product (storage shared).
  std::expected<Tensor, PelluskError> reshape(Shape shape) const;

 private:
  static Tensor pooled(Shape shape, bool zero);

  Shape shape_;
  std::shared_ptr<const void> owner_;
  const float* data_ = nullptr;
  bool owned_ = false;
};

// A `Tensor` error ("tensor: ...").
PelluskError tensor_error(std::string message);

// The device the tensors live on. Only the CPU exists here; other kinds are `Tensor` errors.
enum class DeviceKind : std::uint8_t { Cpu, Metal, Cuda };
struct Device {
  DeviceKind kind = DeviceKind::Cpu;
  static Device cpu() { return {}; }
};
std::expected<void, PelluskError> check_device(const Device& device);

}  // namespace vistrel::pellusk
