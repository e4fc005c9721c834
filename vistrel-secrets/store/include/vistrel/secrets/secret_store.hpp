#pragma once
// Named secrets in the `secrets` table: sealed with ChaCha20-Poly1305 under the store key
// when one is given, else base64 with an all-zero nonce. Reading accepts both forms.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/pool.hpp"
#include "vistrel/secrets/error.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::secrets {

template <class T>
using Async = boost::asio::awaitable<std::expected<T, SecretsError>>;

class SecretStore {
 public:
  // Creates the table when missing ("failed to create secrets table"). Without a key, `plain`
  // says whether `set` may store the base64 form or must refuse.
  static Async<std::shared_ptr<SecretStore>> open(std::shared_ptr<db::ConnectionPool> pool,
                                                  std::optional<vault::Key32> key,
                                                  PlainSecrets plain = PlainSecrets::allowed);
  // With what secret_store_key gave.
  static Async<std::shared_ptr<SecretStore>> open(std::shared_ptr<db::ConnectionPool> pool, StoreKey key);

  Async<std::optional<vault::Bytes>> get(std::string key);
  Async<void> set(std::string key, vault::Bytes secret);
  Async<void> erase(std::string key);  // "delete"; a missing key is not an error
  // Keys matching `prefix%` under SQLite's LIKE rules.
  Async<std::vector<std::string>> list(std::string prefix);
  Async<std::optional<std::string>> get_updated_at(std::string key);
  Async<std::optional<nlohmann::json>> get_json(std::string key);
  Async<void> set_json(std::string key, nlohmann::json value);

  bool has_key() const { return key_.has_value(); }

  SecretStore(std::shared_ptr<db::ConnectionPool> pool, std::optional<vault::Key32> key,
              PlainSecrets plain = PlainSecrets::allowed)
      : pool_(std::move(pool)), key_(std::move(key)), plain_(plain) {}

 private:
  std::shared_ptr<db::ConnectionPool> pool_;
  std::optional<vault::Key32> key_;
  PlainSecrets plain_;
};

struct LegacyImport {
  std::vector<std::string> migrated, skipped, errors;
};

// Imports "<provider>-oauth.json" files and `connections.json` members (files kept).
Async<LegacyImport> migrate_legacy_secrets(std::filesystem::path data_dir, std::shared_ptr<SecretStore> store);

}  // namespace vistrel::secrets
