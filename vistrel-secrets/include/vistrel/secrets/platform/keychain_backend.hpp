#pragma once
// Where the store key lives. The shape follows what the key layer needs: a lookup with four
// outcomes, removal, creation and an availability probe. Backends: the `security` tool (its
// argument vectors), the Secret Service through `secret-tool`, a 0600 key file, and a
// scripted backend for tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/env_reader.hpp"

namespace vistrel::secrets::platform {

inline constexpr std::string_view kKeychainService = "com.vistrel.app";
inline constexpr std::string_view kKeychainAccount = "store-encryption-key";

enum class BackendKind : std::uint8_t { security, secret_service, file, scripted };
std::string_view backend_name(BackendKind kind) noexcept;  // "security", "secret-service", "file", "scripted"
std::optional<BackendKind> parse_backend_name(std::string_view name) noexcept;

// The raw answer of one lookup; the key layer decodes and checks the text.
struct RawLookup {
  enum class Kind : std::uint8_t {
    value,      // `text` is the stored base64 text (untrimmed)
    not_found,  // the item does not exist
    denied,     // the store answered with another failure; `text` is its (non-secret) detail
    failed,     // the tool could not be started or waited for
  };
  Kind kind = Kind::failed;
  std::string text;
};

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual BackendKind kind() const = 0;
  // Whether the store can be reached at all (asked once per process by the key layer).
  virtual bool available() = 0;
  virtual RawLookup lookup() = 0;
  // Removes the item; the outcome is not interesting to callers.
  virtual void remove() = 0;
  // Stores the 44-character base64 text. nullopt: success; else the reason (never the key).
  // `started` false means the tool could not be run at all.
  struct CreateResult {
    bool ok = false;
    bool started = true;
    std::string error;
  };
  virtual CreateResult create(std::string_view key_base64) = 0;
};

// `security` (the macOS tool's interface): program name or path, looked up on PATH.
std::shared_ptr<KeychainBackend> make_security_backend(std::string program = "security");
// The Secret Service through `secret-tool`; the key travels on standard input, never in argv.
std::shared_ptr<KeychainBackend> make_secret_service_backend(std::string program = "secret-tool");
// The key file (base64 text, 0600, in a 0700 folder, replaced atomically).
std::shared_ptr<KeychainBackend> make_key_file_backend(std::filesystem::path file);

// A backend that answers from a script, for tests.
class ScriptedBackend : public KeychainBackend {
 public:
  BackendKind kind() const override { return BackendKind::scripted; }
  bool available() override {
    ++probes;
    return is_available;
  }
  RawLookup lookup() override;
  void remove() override {
    ++removals;
    stored.reset();
  }
  CreateResult create(std::string_view key_base64) override;

  bool is_available = true;
  std::optional<std::string> stored;     // the item's text, when present
  std::optional<RawLookup> next_lookup;  // overrides the answer of the next lookup
  bool fail_create = false;
  int probes = 0, lookups = 0, removals = 0, creations = 0;
};

// $XDG_CONFIG_HOME/vistrel (or ~/.config/vistrel).
std::filesystem::path keychain_config_dir(const core::EnvReader& env);
// The file that records which backend made the key.
std::filesystem::path keychain_backend_record(const core::EnvReader& env);

// The backend of this process: VISTREL_KEYCHAIN_BACKEND when set; else the one recorded in
// "keychain-backend"; else the Secret Service when `secret-tool` is on PATH and a session bus
// is configured, otherwise the key file. Never silently moves a key to another backend.
struct BackendChoice {
  std::shared_ptr<KeychainBackend> backend;
  bool recorded = false;  // read from the record (or given explicitly)
  std::filesystem::path record_path;
};
BackendChoice select_keychain_backend(const core::EnvReader& env);

// Records `kind` as the backend that made the key (0600, atomic). Errors are returned as text.
std::optional<std::string> record_keychain_backend(const std::filesystem::path& record_path, BackendKind kind);

}  // namespace vistrel::secrets::platform
