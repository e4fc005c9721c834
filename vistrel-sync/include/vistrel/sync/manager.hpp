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
#include <vector>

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

// A listed blob that could not be fetched or opened.
struct DownloadFailure {
  std::string blob_id;
  BlobType blob_type = BlobType::frames;
  SyncError error;
  std::string time_start;  // the listing's
  std::string time_end;
};

// What a download brought: the opened blobs in listing order, and the ones that failed. One
// corrupt or re-keyed blob does not hold back the others.
struct DownloadOutcome {
  std::vector<DecryptedBlob> blobs;
  std::vector<DownloadFailure> failures;
};

class SyncManager {
 public:
  // A manager with an empty key slot. Errors: SyncClient::create's.
  static std::expected<std::shared_ptr<SyncManager>, SyncError> create(SyncClientConfig config,
                                                                       SyncClientOptions options = {});
  // Around a client already built.
  explicit SyncManager(std::shared_ptr<SyncClient> client);

  const std::shared_ptr<SyncClient>& client() const { return client_; }
  const std::shared_ptr<KeySlot>& key_slot() const { return keys_; }

  // Creates the account's keys on first use, or unlocks them with the password; true for a new
  // account. The network calls and the password derivation (on the blocking pool, one at a time
  // in the process) run without the slot; only success replaces its keys. Errors: the client's,
  // Server (the reply's error or "init failed"), Key "missing salt" / "missing
  // encrypted_master_key" / "missing master_key_nonce", sync_unlock_keys's (a wrong password).
  boost::asio::awaitable<std::expected<bool, SyncError>> sync_initialize(std::string password) const;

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

  // Lists the blobs, then fetches and opens each in order under the slot's read lock. Only a
  // locked slot (Key "sync not initialized") or a failed listing fails the call; a blob that
  // cannot be fetched or opened goes to `failures`. With `limit` 1 (a manifest fetch) a failed
  // blob fails the call with its error.
  boost::asio::awaitable<std::expected<DownloadOutcome, SyncError>> download(DownloadRequest request) const;

 private:
  std::shared_ptr<SyncClient> client_;
  std::shared_ptr<KeySlot> keys_;
};

}  // namespace vistrel::sync
