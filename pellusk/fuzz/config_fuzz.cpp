// config.json through the strict reader and the load's checks; an accepted config must give
// rotary tables and tensor sizes the kernels can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vistrel/pellusk/config.hpp"
#include "vistrel/pellusk/model/rope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pk = vistrel::pellusk;
  auto config = pk::parse_model_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config || !pk::check_model_config(*config)) return 0;
  const auto& c = *config;
  if (c.num_key_value_heads == 0 || c.head_dim == 0 || c.experts_per_token > c.num_experts) std::abort();
  // Small tables only: a large one is valid but slow to build under the sanitizers.
  if (c.head_dim <= 256 && c.initial_context_length <= 4096 && c.rope_scaling_factor <= 4.0f) {
    auto rope = pk::build_rope_table(c.head_dim, c.initial_context_length, c.rope_theta, c.rope_scaling_factor,
                                     c.rope_ntk_alpha, c.rope_ntk_beta, pk::Device::cpu());
    if (rope && rope->cos.numel() > (pk::kMaxRopeRows * c.head_dim)) std::abort();
  }
  return 0;
}
