#include "vistrel/core/download/manifest.hpp"

#include <cstdlib>

#ifndef VISTREL_MODEL_BASE_URL
#define VISTREL_MODEL_BASE_URL "https://models.invalid"
#endif

namespace vistrel::core::download {

std::string model_base_url() {
  const char* v = std::getenv("VISTREL_MODEL_BASE_URL");
  std::string base = (v && *v) ? std::string(v) : std::string(VISTREL_MODEL_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string model_url(const ManifestEntry& entry) { return model_base_url() + "/" + std::string(entry.path); }

}  // namespace vistrel::core::download
