#include "vistrel/sync/manager.hpp"

namespace vistrel::sync {

SyncManager::SyncManager(std::shared_ptr<SyncClient> client)
    : client_(std::move(client)), keys_(std::make_shared<KeySlot>()) {}

std::expected<std::shared_ptr<SyncManager>, SyncError> SyncManager::create(SyncClientConfig config,
                                                                           SyncClientOptions options) {
  auto client = SyncClient::create(std::move(config), std::move(options));
  if (!client) return std::unexpected(std::move(client).error());
  return std::make_shared<SyncManager>(std::move(*client));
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
