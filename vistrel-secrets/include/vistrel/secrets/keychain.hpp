#pragma once
// The store key: one 32-byte key kept by the platform keychain, cached for the life of the
// process. Also the store-encryption switch and the tightening of credential file modes.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/secrets/error.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::secrets {

enum class KeyLookupKind : std::uint8_t { Found, NotFound, Denied, Unavailable };

struct KeyLookup {
  KeyLookupKind kind = KeyLookupKind::NotFound;
  std::optional<vault::Key32> key;  // set exactly when Found
};

// VISTREL_ENCRYPT_STORE == "1", the ".encrypt-store" marker, a sealed store.bin or its
// settings.encryptStore == true.
bool should_encrypt_store(const std::filesystem::path& data_dir,
                          const core::EnvReader& env = core::process_env_reader());
// Creates or truncates "<data_dir>/.encrypt-store".
std::expected<void, std::error_code> write_encrypt_store_marker(const std::filesystem::path& data_dir);

KeyLookup keychain_get_key();
std::optional<vault::Key32> keychain_get_or_create_key();

// Whether a secret store without a key may write secrets in the plain (base64) form.
enum class PlainSecrets : std::uint8_t { allowed, refused };

struct StoreKey {
  std::optional<vault::Key32> key;
  PlainSecrets plain = PlainSecrets::allowed;
};

// The one way openers (start-up, API-key resolver, `connection`) get the store key; open the
// secret store with both members. Linux backends get or create the key on every call and
// never allow plain secrets: when even they cannot give a key (a recorded Secret Service that
// does not answer), the store reads what it can and refuses writes. `security` keeps its
// opt-in order (get-or-create with --encrypt-secrets, else a lookup only when
// should_encrypt_store) and stores plain secrets when store encryption is off.
// With --encrypt-secrets the marker is written; a failure to write it is the error.
std::expected<StoreKey, SecretsError> secret_store_key(const std::filesystem::path& data_dir,
                                                       bool encrypt_secrets_given,
                                                       const core::EnvReader& env = core::process_env_reader());

// Tightens credential-like files of the data folder (and "whatsapp-session" once) to 0600;
// also the database files, which hold the secrets table. Returns how many were changed.
std::size_t fix_credential_permissions(const std::filesystem::path& data_dir);

// Whether the backend in use is a Linux one (secret store always sealed).
bool keychain_is_linux_backend();

namespace testing {
// Installs a backend (nullptr: choose again from the environment on next use) and forgets the
// cached key and the availability flag. With `record_path`, the backend counts as chosen but
// not yet recorded there (as on a first start).
void reset_keychain(std::shared_ptr<platform::KeychainBackend> backend = nullptr,
                    std::filesystem::path record_path = {});
}  // namespace testing

}  // namespace vistrel::secrets
