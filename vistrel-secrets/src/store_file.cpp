#include "vistrel/secrets/store_file.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/vault/crypto.hpp"

namespace vistrel::secrets {
namespace {

std::string io_cause(const std::error_code& ec) { return ec.message(); }

SecretsError keychain_error(KeyLookupKind kind) {
  const char* text = "";
  switch (kind) {
    case KeyLookupKind::NotFound:
      text =
          "store.bin is encrypted, but the vistrel keychain key was not found. Open the app once or disable "
          "store encryption, then try again.";
      break;
    case KeyLookupKind::Denied:
      text =
          "store.bin is encrypted, but keychain access was denied. Grant vistrel keychain access or disable store "
          "encryption in the app, then try again.";
      break;
    case KeyLookupKind::Unavailable:
    case KeyLookupKind::Found:
      text =
          "store.bin is encrypted, but this system keychain is unavailable. Disable store encryption in the app, "
          "then try again.";
      break;
  }
  return SecretsError::make(SecretsErrorKind::keychain, text);
}

std::string_view type_name(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r") == std::string_view::npos; }

}  // namespace

std::filesystem::path store_bin_path() { return core::default_data_dir() / "store.bin"; }

std::expected<nlohmann::json, SecretsError> load_settings_store_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return nlohmann::json::object();
    return std::unexpected(SecretsError::make(SecretsErrorKind::io, fmt::format("reading {}", path.string()),
                                              io_cause({errno, std::generic_category()})));
  }
  auto file = core::read_whole_file(path);
  if (file.error) {
    return std::unexpected(
        SecretsError::make(SecretsErrorKind::io, fmt::format("reading {}", path.string()), io_cause(file.error)));
  }
  std::string bytes = std::move(file.bytes);
  if (bytes.empty()) return nlohmann::json::object();
  if (bytes.size() >= 8 && std::string_view(bytes).substr(0, 8) == kStoreMagic) {
    auto found = keychain_get_key();
    if (found.kind != KeyLookupKind::Found) return std::unexpected(keychain_error(found.kind));
    auto plain = vault::open_sealed(vault::as_bytes(std::string_view(bytes).substr(8)), *found.key);
    if (!plain) {
      return std::unexpected(SecretsError::make(SecretsErrorKind::crypto, fmt::format("decrypting {}", path.string()),
                                                plain.error().to_string()));
    }
    bytes.assign(vault::as_text(*plain));
    vault::secure_clear(plain->data(), plain->size());
    if (bytes.empty()) return nlohmann::json::object();
  }
  if (blank(bytes)) return nlohmann::json::object();
  auto doc = core::parse_json(bytes);
  if (!doc) {
    return std::unexpected(SecretsError::make(
        SecretsErrorKind::format, fmt::format("parsing {} as JSON", path.string()), doc.error().to_string()));
  }
  if (!doc->is_object()) {
    return std::unexpected(SecretsError::make(
        SecretsErrorKind::format, fmt::format("{} exists but is not a JSON object (got {}). Refusing to overwrite.",
                                              path.string(), type_name(*doc))));
  }
  // Name-ordered: a document the engine writes lists every object's members in byte order.
  return nlohmann::json(*doc);
}

std::expected<nlohmann::json, SecretsError> load_settings_store_default() {
  return load_settings_store_file(store_bin_path());
}

std::expected<bool, SecretsError> store_encryption_enabled(const std::filesystem::path& path) {
  auto file = core::read_whole_file(path);
  if (file.error && file.error != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        SecretsError::make(SecretsErrorKind::io, fmt::format("reading {}", path.string()), io_cause(file.error)));
  }
  if (!file.error && file.bytes.size() >= 8 && std::string_view(file.bytes).substr(0, 8) == kStoreMagic) return true;
  const auto parent = path.parent_path();
  if (parent.empty()) return false;
  struct stat st {};
  return ::lstat((parent / ".encrypt-store").c_str(), &st) == 0;
}

std::expected<void, SecretsError> write_settings_store_file(const std::filesystem::path& path,
                                                            const nlohmann::json& value, bool encrypt) {
  const auto parent = path.parent_path();
  if (parent.empty()) {
    return std::unexpected(
        SecretsError::make(SecretsErrorKind::io, fmt::format("cannot resolve parent of {}", path.string())));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(
        SecretsError::make(SecretsErrorKind::io, fmt::format("creating {}", parent.string()), ec.message()));
  }
  std::string text;
  try {
    text = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(
        SecretsError::make(SecretsErrorKind::format, fmt::format("encoding {}", path.string()), e.what()));
  }
  std::string bytes;
  if (encrypt) {
    auto found = keychain_get_key();
    if (found.kind != KeyLookupKind::Found) return std::unexpected(keychain_error(found.kind));
    auto sealed = vault::seal_bytes(vault::as_bytes(text), *found.key);
    vault::secure_clear(text.data(), text.size());
    if (!sealed) {
      return std::unexpected(SecretsError::make(SecretsErrorKind::crypto, fmt::format("encrypting {}", path.string()),
                                                sealed.error().to_string()));
    }
    bytes.assign(kStoreMagic);
    bytes.append(vault::as_text(*sealed));
  } else {
    bytes = std::move(text);
  }
  if (auto e = core::write_file_atomic(path, bytes)) {
    std::string context;
    switch (e->step) {
      case core::AtomicStep::create_temp:
        context = fmt::format("creating temp file in {}", parent.string());
        break;
      case core::AtomicStep::write:
      case core::AtomicStep::lock:  // write_file_atomic neither locks nor reads
      case core::AtomicStep::read:
        context = fmt::format("writing {}", path.string());
        break;
      case core::AtomicStep::rename:
        context = fmt::format("renaming temp file to {}", path.string());
        break;
      case core::AtomicStep::sync_dir:
        context = fmt::format("syncing {}", parent.string());
        break;
    }
    return std::unexpected(SecretsError::make(SecretsErrorKind::io, std::move(context), e->code.message()));
  }
  return {};
}

std::expected<void, SecretsError> save_settings_store(const nlohmann::json& value) {
  const auto path = store_bin_path();
  VISTREL_TRY(auto enc, store_encryption_enabled(path));
  return write_settings_store_file(path, value, enc);
}

std::optional<std::string> find_user_token(const std::filesystem::path& store_path) {
  auto store = load_settings_store_file(store_path);
  if (!store) return std::nullopt;
  for (const char* pointer : {"/state/settings/user/token", "/settings/user/token"}) {
    const nlohmann::json::json_pointer at(pointer);
    if (!store->contains(at)) continue;
    const auto& v = (*store)[at];
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> find_user_token() { return find_user_token(store_bin_path()); }

}  // namespace vistrel::secrets
