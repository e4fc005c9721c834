#include "vistrel/secrets/recording_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/store_file.hpp"

namespace vistrel::secrets {
namespace {

namespace es = vistrel::settings;

std::string_view kind_text(const nlohmann::json& v) {
  if (v.is_boolean()) return "boolean";
  if (v.is_number_float()) return "floating point";
  if (v.is_number()) return "integer";
  return "string";
}

// The fault text; values are never quoted, so a misplaced secret cannot reach a log.
std::expected<es::RecordingSettings, std::string> read_settings(const nlohmann::json& value,
                                                                const es::RecordingSettings& defaults) {
  es::RecordingSettings out = defaults;
  const auto fields = es::recording_settings_fields();
  auto read_one = [&](const es::FieldDescriptor& field, const nlohmann::json& v) -> std::optional<std::string> {
    if (auto r = es::read_field_json(field, out, nlohmann::ordered_json(v)); !r) {
      return fmt::format("{} for key `{}`", r.error().message, field.key);
    }
    return std::nullopt;
  };
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      const auto* field = es::find_recording_settings_field(key);
      if (field == nullptr) continue;  // the desktop application's own keys
      if (auto fault = read_one(*field, v)) return std::unexpected(std::move(*fault));
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct RecordingSettings with {} elements",
                                         value.size(), fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto fault = read_one(fields[i], value[i])) return std::unexpected(std::move(*fault));
    }
    return out;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct RecordingSettings", kind_text(value)));
}

}  // namespace

std::expected<std::optional<es::RecordingSettings>, SecretsError> settings_from_store(
    const std::filesystem::path& data_dir, const es::RecordingSettings& defaults) {
  const auto path = data_dir / "store.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<es::RecordingSettings>{};
  auto doc = load_settings_store_file(path);
  if (!doc) return std::unexpected(doc.error().wrap(fmt::format("reading shared app settings from {}", path.string())));
  auto it = doc->find("settings");
  if (it == doc->end() || it->is_null()) return std::optional<es::RecordingSettings>{};
  auto settings = read_settings(*it, defaults);
  if (!settings) {
    return std::unexpected(
        SecretsError::make(SecretsErrorKind::format,
                           fmt::format("parsing recording settings from {}: {}", path.string(), settings.error())));
  }
  return std::optional<es::RecordingSettings>(std::move(*settings));
}

std::expected<std::optional<es::RecordingSettings>, SecretsError> settings_from_store(
    const std::filesystem::path& data_dir) {
  return settings_from_store(data_dir, es::RecordingSettings::defaults());
}

std::expected<void, SecretsError> settings_to_store(const std::filesystem::path& data_dir,
                                                    const es::RecordingSettings& settings, bool mark_encrypted) {
  const auto path = data_dir / "store.bin";
  VISTREL_TRY(auto doc, load_settings_store_file(path));
  auto& target = doc["settings"];
  if (!target.is_object()) target = nlohmann::json::object();
  for (const auto& field : es::recording_settings_fields()) {
    if (field.key == "deviceTier" && !settings.device_tier) continue;
    target[std::string(field.key)] = nlohmann::json(es::field_to_json(field, settings));
  }
  if (mark_encrypted) {
    target["encryptStore"] = true;
    if (auto m = write_encrypt_store_marker(data_dir); !m) {
      return std::unexpected(SecretsError::make(SecretsErrorKind::io,
                                                fmt::format("writing {}", (data_dir / ".encrypt-store").string()),
                                                m.error().message()));
    }
  }
  const auto wrap = [&](const SecretsError& e) {
    return e.wrap(fmt::format("writing shared app settings to {}", data_dir.string()));
  };
  auto enc = store_encryption_enabled(path);
  if (!enc) return std::unexpected(wrap(enc.error()));
  if (auto w = write_settings_store_file(path, doc, *enc); !w) return std::unexpected(wrap(w.error()));
  return {};
}

}  // namespace vistrel::secrets
