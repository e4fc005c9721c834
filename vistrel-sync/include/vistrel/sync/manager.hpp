#pragma once
// The account-level face of cloud sync: the API client and the key slot. Callers hand it bytes
// and metadata; it encrypts them with the slot's keys and uploads them. One manager per
// initialisation, shared by handle.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/rw_lock.hpp"
#include "vistrel/sync/blob_type.hpp"
#include "vistrel/sync/client.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/error.hpp"

namespace vistrel::sync {

// Empty until keys are put in; uploads read it for their whole length, installing and locking
// write it. Its own handle, so a caller can look at it without going through the manager.
using KeySlot = runtime::RwLock<std::optional<UnlockedKeys>>;

class SyncManager {
 public:
  // A manager with an empty key slot. Errors: SyncClient::create's.
  static std::expected<std::shared_ptr<SyncManager>, SyncError> create(SyncClientConfig config,
                                                                       SyncClientOptions options = {});
  // Around a client already built.
  explicit SyncManager(std::shared_ptr<SyncClient> client);

  const std::shared_ptr<SyncClient>& client() const { return client_; }
  const std::shared_ptr<KeySlot>& key_slot() const { return keys_; }

  // Puts `keys` into the slot; the keys it held before are wiped.
  boost::asio::awaitable<void> install_keys(UnlockedKeys keys) const;
  // Empties the slot, wiping the keys; waits for running uploads. Never fails.
  boost::asio::awaitable<void> lock() const;

  // Encrypts `data`, asks for an upload ticket, PUTs the ciphertext and completes the upload.
  // An empty slot fails with Key "sync not initialized" and sends nothing. The slot's read lock
  // is held throughout, network waits included. `data` must stay valid until the upload ends.
  boost::asio::awaitable<std::expected<UploadResult, SyncError>> upload(std::span<const std::uint8_t> data,
                                                                        BlobType type, std::string time_start,
                                                                        std::string time_end,
                                                                        std::optional<std::string> search_text) const;

 private:
  std::shared_ptr<SyncClient> client_;
  std::shared_ptr<KeySlot> keys_;
};

}  // namespace vistrel::sync
