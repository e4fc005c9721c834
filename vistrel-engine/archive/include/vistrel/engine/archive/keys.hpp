#pragma once
// The archive's keys: a random master key made at the first init and kept sealed in the
// secret store, so a new cloud token never orphans what was archived before. Losing the data
// folder (and with it the store) loses the key.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/sync/crypto.hpp"

namespace vistrel::engine::archive {

inline constexpr std::string_view kMasterKeySecret = "archive:master_key";
inline constexpr std::uint32_t kArchiveKeyVersion = 1;

// The stored master key, or a new one (32 bytes from RAND_bytes) stored first. Errors: the
// store's text, or a stored value that is not 32 bytes.
boost::asio::awaitable<std::expected<vault::Key32, std::string>> load_or_create_archive_master_key(
    secrets::SecretStore& store);

// The data and search keys of the master key, version 1.
boost::asio::awaitable<std::expected<sync::UnlockedKeys, std::string>> archive_keys(secrets::SecretStore& store);

}  // namespace vistrel::engine::archive
