#include <climits>
#include <cmath>

#include <cblas.h>
#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"

#include "../vector_math.hpp"

namespace vistrel::pellusk {

std::expected<Tensor, PelluskError> rms_norm(const Tensor& x, const RmsNorm& norm) {
  if (x.rank() == 0) return std::unexpected(tensor_error("rms_norm of a scalar"));
  const std::size_t h = x.shape().back();
  if (norm.scale.shape() != Shape{h}) {
    return std::unexpected(tensor_error(fmt::format("rms_norm scale {} does not fit the last axis of {}",
                                                    shape_text(norm.scale.shape()), shape_text(x.shape()))));
  }
  if (h == 0) return Tensor::zeros(x.shape());
  Tensor y = Tensor::uninitialized(x.shape());
  const std::size_t rows = x.numel() / h;
  const float* in = x.data();
  const float* scale = norm.scale.data();
  float* out = y.mutable_data();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = in + r * h;
    const float sum = detail::sum_of_squares(xr, h);
    const float denom = std::sqrt(sum / static_cast<float>(h) + norm.epsilon);
    float* yr = out + r * h;
    for (std::size_t i = 0; i < h; ++i) yr[i] = xr[i] / denom * scale[i];
  }
  return y;
}

std::expected<Tensor, PelluskError> linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  if (weight.rank() != 2) {
    return std::unexpected(tensor_error(fmt::format("linear weight {} is not [out, in]", shape_text(weight.shape()))));
  }
  if (x.rank() == 0) return std::unexpected(tensor_error("linear input is a scalar"));
  const std::size_t out = weight.dim(0), in = weight.dim(1);
  if (x.shape().back() != in) {
    return std::unexpected(tensor_error(
        fmt::format("linear: input {} does not fit weight {}", shape_text(x.shape()), shape_text(weight.shape()))));
  }
  if (bias != nullptr && bias->shape() != Shape{out}) {
    return std::unexpected(tensor_error(
        fmt::format("linear: bias {} does not fit weight {}", shape_text(bias->shape()), shape_text(weight.shape()))));
  }
  const std::size_t rows = in == 0 ? 0 : x.numel() / in;
  if (rows > INT_MAX || out > INT_MAX || in > INT_MAX)
    return std::unexpected(tensor_error("linear: dimensions too large"));
  Shape shape = x.shape();
  shape.back() = out;
  const bool product = rows > 0 && out > 0 && in > 0;
  Tensor y = product ? Tensor::uninitialized(shape) : Tensor::zeros(shape);
  float* yd = y.mutable_data();
  const std::size_t m = y.numel() / (out == 0 ? 1 : out);
  if (product) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(out),
                static_cast<int>(in), 1.0f, x.data(), static_cast<int>(in), weight.data(), static_cast<int>(in), 0.0f,
                yd, static_cast<int>(out));
  }
  if (bias != nullptr) {
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t o = 0; o < out; ++o) yd[r * out + o] += bias->data()[o];
    }
  }
  return y;
}

}  // namespace vistrel::pellusk
