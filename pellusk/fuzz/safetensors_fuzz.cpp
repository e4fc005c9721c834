// A whole safetensors file image through the checked header reader; every accepted tensor's
// bytes must lie inside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vistrel/core/safetensors/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace st = vistrel::core::safetensors;
  std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  auto header = st::parse_buffer(file);
  if (!header) return 0;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | data[i];
  const std::uint64_t area = size - 8 - n;
  for (const auto& t : header->tensors) {
    if (t.begin > t.end || t.end > area) std::abort();
    if (t.element_count() * st::dtype_size(t.dtype) != t.end - t.begin) std::abort();
  }
  return 0;
}
