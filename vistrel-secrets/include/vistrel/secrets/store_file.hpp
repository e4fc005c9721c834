#pragma once
// `store.bin`, the desktop application's settings store: plain JSON (pretty-printed, two-space
// indent) or "VLSTORE1" followed by a sealed box under the store key. The whole object is
// passed through; members of every object are kept in byte order of their names.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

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

// The signed-in user's cloud token: the text at /state/settings/user/token of `store.bin`, else
// at /settings/user/token, when it is a text of at least one character. A store that cannot be
// read gives none. (VISTREL_API_KEY is the engine's local key, never the user's token.)
std::optional<std::string> find_user_token();
std::optional<std::string> find_user_token(const std::filesystem::path& store_path);

// Whether a write to `path` must be sealed: the file is sealed already, or ".encrypt-store"
// sits beside it.
std::expected<bool, SecretsError> store_encryption_enabled(const std::filesystem::path& path);

// Replaces the file whole (0600, atomic), sealed when `encrypt`.
std::expected<void, SecretsError> write_settings_store_file(const std::filesystem::path& path,
                                                            const nlohmann::json& value, bool encrypt);
std::expected<void, SecretsError> save_settings_store(const nlohmann::json& value);

}  // namespace vistrel::secrets
