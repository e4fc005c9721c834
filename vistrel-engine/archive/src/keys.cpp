#include "vistrel/engine/archive/keys.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vistrel::engine::archive {

boost::asio::awaitable<std::expected<vault::Key32, std::string>> load_or_create_archive_master_key(
    secrets::SecretStore& store) {
  auto stored = co_await store.get(std::string(kMasterKeySecret));
  if (!stored) co_return std::unexpected(stored.error().to_string());
  if (*stored) {
    auto key = vault::Key32::from_bytes(**stored);
    OPENSSL_cleanse((*stored)->data(), (*stored)->size());
    if (!key) co_return std::unexpected(fmt::format("stored archive key has {} bytes, not 32", (*stored)->size()));
    co_return std::move(*key);
  }
  vault::Bytes fresh(vault::kKeySize);
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1)
    co_return std::unexpected(std::string("no random bytes for the archive key"));
  auto key = vault::Key32::from_bytes(fresh);
  auto saved = co_await store.set(std::string(kMasterKeySecret), fresh);
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!saved) co_return std::unexpected(saved.error().to_string());
  co_return std::move(*key);
}

boost::asio::awaitable<std::expected<sync::UnlockedKeys, std::string>> archive_keys(secrets::SecretStore& store) {
  auto master = co_await load_or_create_archive_master_key(store);
  if (!master) co_return std::unexpected(std::move(master.error()));
  co_return sync::sync_derive_subkeys(*master, kArchiveKeyVersion);
}

}  // namespace vistrel::engine::archive
