#include "vistrel/sync/manager.hpp"

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::sync {
namespace {

constexpr std::string_view kTarget = "vistrel_sync::manager";

// Argon2id takes 64 MiB and most of a second: one at a time in the process, off the workers.
runtime::Semaphore& derivation_gate() {
  static runtime::Semaphore gate(1);
  return gate;
}

// Wipes the password copy when the initialisation ends, on every path.
struct PasswordWipe {
  std::string& text;
  ~PasswordWipe() { vault::secure_clear(text.data(), text.size()); }
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> derive_off_thread(F fn) {
  auto permit = co_await derivation_gate().acquire();
  (void)permit;
  co_return co_await runtime::spawn_blocking(std::move(fn));
}

InitRequest device_request(const SyncClientConfig& c) {
  InitRequest r;
  r.device_id = c.device_id;
  r.device_name = c.device_name;
  r.device_os = c.device_os;
  r.app_version = c.app_version;
  return r;
}

}  // namespace

SyncManager::SyncManager(std::shared_ptr<SyncClient> client)
    : client_(std::move(client)), keys_(std::make_shared<KeySlot>()) {}

std::expected<std::shared_ptr<SyncManager>, SyncError> SyncManager::create(SyncClientConfig config,
                                                                           SyncClientOptions options) {
  auto client = SyncClient::create(std::move(config), std::move(options));
  if (!client) return std::unexpected(std::move(client).error());
  return std::make_shared<SyncManager>(std::move(*client));
}

boost::asio::awaitable<std::expected<bool, SyncError>> SyncManager::sync_initialize(std::string password) const {
  PasswordWipe wipe{password};
  const auto& config = client_->config();
  VISTREL_CO_TRY(auto first, co_await client_->init(device_request(config)));
  if (!first.success)
    co_return std::unexpected(SyncError::make(SyncErrorKind::Server, first.error.value_or("init failed")));
  std::optional<UnlockedKeys> keys;
  if (first.is_new_user) {
    auto job = [&password] { return sync_crypto::create_key_material(bytes_of(password)); };
    VISTREL_CO_TRY(auto made, co_await derive_off_thread(std::move(job)));
    auto second = device_request(config);
    second.encrypted_master_key = made.encrypted_master_key;
    second.master_key_nonce = made.master_key_nonce;
    second.salt = made.salt;
    VISTREL_CO_TRY(auto reply, co_await client_->init(std::move(second)));
    if (!reply.success)
      co_return std::unexpected(SyncError::make(SyncErrorKind::Server, reply.error.value_or("init failed")));
    keys = std::move(made.keys);
  } else {
    auto missing = [](std::string_view what) {
      return SyncError::make(SyncErrorKind::Key, fmt::format("missing {}", what));
    };
    if (!first.salt) co_return std::unexpected(missing("salt"));
    if (!first.encrypted_master_key) co_return std::unexpected(missing("encrypted_master_key"));
    if (!first.master_key_nonce) co_return std::unexpected(missing("master_key_nonce"));
    KeyMaterial material;
    material.salt = std::move(*first.salt);
    material.encrypted_master_key = std::move(*first.encrypted_master_key);
    material.master_key_nonce = std::move(*first.master_key_nonce);
    material.kdf_algorithm = std::move(first.kdf_algorithm);
    material.kdf_iterations = first.kdf_iterations.value_or(3);
    material.kdf_memory = first.kdf_memory.value_or(65536);
    material.key_version = first.key_version.value_or(1);
    auto job = [&material, &password] { return sync_unlock_keys(material, bytes_of(password)); };
    VISTREL_CO_TRY(auto unlocked, co_await derive_off_thread(std::move(job)));
    keys = std::move(unlocked);
  }
  {
    auto slot = co_await keys_->write();
    *slot = std::move(*keys);
  }
  log::info(kTarget, "sync initialized ({} account)", first.is_new_user ? "new" : "existing");
  co_return first.is_new_user;
}

boost::asio::awaitable<std::expected<DownloadOutcome, SyncError>> SyncManager::download(DownloadRequest request) const {
  auto slot = co_await keys_->read();
  if (!slot->has_value()) co_return std::unexpected(SyncError::make(SyncErrorKind::Key, "sync not initialized"));
  const UnlockedKeys& keys = **slot;
  const bool single = request.limit && *request.limit == 1;
  VISTREL_CO_TRY(auto listed, co_await client_->request_download(std::move(request)));
  DownloadOutcome out;
  for (const auto& blob : listed) {
    auto bytes = co_await client_->fetch_blob(blob);
    std::expected<DecryptedBlob, SyncError> opened = std::unexpected(SyncError{});
    if (bytes) {
      opened = sync_crypto::decrypt_blob_in_place(std::move(*bytes), blob.encryption_nonce, blob.checksum,
                                                  blob.blob_type, keys);
    } else {
      opened = std::unexpected(std::move(bytes).error());
    }
    if (opened) {
      opened->blob_id = blob.blob_id;
      opened->time_start = blob.time_start;
      opened->time_end = blob.time_end;
      out.blobs.push_back(std::move(*opened));
      continue;
    }
    if (single) co_return std::unexpected(std::move(opened).error());
    log::warn(kTarget, "sync download: blob {} ({}) skipped: {}", blob.blob_id, blob_type_name(blob.blob_type),
              opened.error().to_string());
    out.failures.push_back(
        DownloadFailure{blob.blob_id, blob.blob_type, std::move(opened).error(), blob.time_start, blob.time_end});
  }
  co_return out;
}

boost::asio::awaitable<void> SyncManager::install_keys(UnlockedKeys keys) const {
  auto slot = co_await keys_->write();
  *slot = std::move(keys);
}

boost::asio::awaitable<void> SyncManager::lock() const {
  auto slot = co_await keys_->write();
  slot->reset();
}

boost::asio::awaitable<std::expected<UploadResult, SyncError>> SyncManager::upload(
    std::span<const std::uint8_t> data, BlobType type, std::string time_start, std::string time_end,
    std::optional<std::string> search_text) const {
  // Held to the end, so a lock waits for this upload and the keys cannot change under it.
  auto slot = co_await keys_->read();
  if (!slot->has_value()) co_return std::unexpected(SyncError::make(SyncErrorKind::Key, "sync not initialized"));
  const UnlockedKeys& keys = **slot;
  std::optional<std::string_view> text;
  if (search_text) text = *search_text;
  VISTREL_CO_TRY(auto blob, sync_crypto::encrypt_blob(data, type, keys, text));
  auto request = sync_crypto::build_upload_request(blob, std::move(time_start), std::move(time_end), keys.key_version);
  VISTREL_CO_TRY(auto ticket, co_await client_->request_upload(std::move(request)));
  VISTREL_CO_TRY_VOID(co_await client_->put_blob(ticket.upload_url, blob.ciphertext));
  co_return co_await client_->complete_upload(std::move(ticket.blob_id));
}

}  // namespace vistrel::sync
