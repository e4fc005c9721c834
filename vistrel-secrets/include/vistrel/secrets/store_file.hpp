#pragma once
// `store.bin`, the desktop application's settings store: plain JSON (pretty-printed, two-space
// indent) or "VLSTORE1" followed by a sealed box under the store key. The whole object is
// passed through; members of every object are kept in byte order of their names.
#include <expected>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/secrets/error.hpp"

namespace vistrel::secrets {

inline constexpr std::string_view kStoreMagic = "VLSTORE1";

// "store.bin" in the default data folder (VISTREL_DATA_DIR, else ~/.vistrel).
std::filesystem::path store_bin_path();

// The top-level object; an absent (ENOENT), empty or blank file is an empty object. Any other
// failure to stat or read is "reading {}"; a sealed file needs the store key.
std::expected<nlohmann::json, SecretsError> load_settings_store_file(const std::filesystem::path& path);
std::expected<nlohmann::json, SecretsError> load_settings_store_default();

// Whether a write to `path` must be sealed: the file is sealed already, or ".encrypt-store"
// sits beside it.
std::expected<bool, SecretsError> store_encryption_enabled(const std::filesystem::path& path);

// Replaces the file whole (0600, atomic), sealed when `encrypt`.
std::expected<void, SecretsError> write_settings_store_file(const std::filesystem::path& path,
                                                            const nlohmann::json& value, bool encrypt);
std::expected<void, SecretsError> save_settings_store(const nlohmann::json& value);

}  // namespace vistrel::secrets
