#pragma once
// The model manifest's rows: one model file each, where it lies below the model base URL and,
// when pinned, its SHA-256. The redaction models list their rows beside their code (the speech
// models' cache.hpp still has its own copy of these three).
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::core::download {

struct ManifestEntry {
  std::string_view file_name;  // the name on disk and in every text
  std::string_view path;       // below the base URL
  std::optional<std::string_view> sha256;
};

// VISTREL_MODEL_BASE_URL when set, else the build's base (a neutral placeholder until a build
// names it); trailing "/" dropped.
std::string model_base_url();
// The entry's URL: base + "/" + path.
std::string model_url(const ManifestEntry& entry);

}  // namespace vistrel::core::download
