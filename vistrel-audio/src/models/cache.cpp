#include "vistrel/audio/models/cache.hpp"

#include <cstdlib>

#ifndef VISTREL_MODEL_BASE_URL
#define VISTREL_MODEL_BASE_URL "https://models.invalid"
#endif

namespace vistrel::audio::models {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<std::filesystem::path, AudioError> vistrel_cache_dir() {
  if (auto xdg = env("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "vistrel";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".cache" / "vistrel";
  return std::unexpected(audio_error(AudioErrorKind::model, "failed to get cache dir"));
}

std::expected<std::filesystem::path, AudioError> vad_model_dir() {
  auto base = vistrel_cache_dir();
  if (!base) return base;
  return *base / "vad";
}

std::expected<std::filesystem::path, AudioError> models_cache_dir() {
  auto base = vistrel_cache_dir();
  if (!base) return base;
  return *base / "models";
}

std::string model_base_url() {
  std::string base = env("VISTREL_MODEL_BASE_URL").value_or(VISTREL_MODEL_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string model_url(const ManifestEntry& entry) { return model_base_url() + "/" + std::string(entry.path); }

}  // namespace vistrel::audio::models
