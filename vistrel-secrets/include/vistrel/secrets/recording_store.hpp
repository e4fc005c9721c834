#pragma once
// The recording settings kept in the "settings" member of a data folder's store.bin.
#include <expected>
#include <filesystem>
#include <optional>

#include "vistrel/secrets/error.hpp"
#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::secrets {

// nullopt: the store holds no settings (file absent, no "settings" member, or null).
// Errors: "reading shared app settings from {}" (with the loader's cause) and
// "parsing recording settings from {}: {}". Missing keys take `defaults`.
std::expected<std::optional<settings::RecordingSettings>, SecretsError> settings_from_store(
    const std::filesystem::path& data_dir, const settings::RecordingSettings& defaults);
std::expected<std::optional<settings::RecordingSettings>, SecretsError> settings_from_store(
    const std::filesystem::path& data_dir);

// Merges the settings into "settings" (other members kept) and writes the file; with
// `mark_encrypted`, sets "encryptStore" and writes the opt-in marker first, so the file is sealed.
std::expected<void, SecretsError> settings_to_store(const std::filesystem::path& data_dir,
                                                    const settings::RecordingSettings& settings, bool mark_encrypted);

}  // namespace vistrel::secrets
