#pragma once
// The client of the cloud sync API: its configuration (base URL, bearer token, this device),
// the retrying JSON request and the three steps of an upload (metadata, PUT of the ciphertext to
// the presigned URL, completion). All HTTP goes through the shared libcurl client on the
// blocking pool; retry waits are sleeps on the runtime's clock.
//
// The token goes only into the Authorization header of API requests: never into a log line, an
// error text or a storage request.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/error.hpp"

namespace vistrel::sync {

// The built-in base URL (a build setting whose path is /api/sync).
std::string_view builtin_sync_api_url() noexcept;
// VISTREL_SYNC_API_URL when set and not blank, else the built-in one.
std::string sync_api_url(const core::EnvReader& env = core::process_env_reader());
// Plain http is refused unless the host is loopback (localhost, 127.0.0.0/8, ::1); any other
// scheme or a URL that does not parse is refused too. Error: Network "refusing plain http to
// {host}", "invalid sync API URL: {}".
std::expected<void, SyncError> check_sync_api_url(std::string_view url);

struct SyncClientConfig {
  std::string api_url;
  std::string api_token;  // secret: never logged, never in an error
  std::string device_id;
  std::string device_name;
  std::string device_os;
  std::optional<std::string> app_version;
};

// api_url = sync_api_url(env); app_version unset.
SyncClientConfig sync_config_new(std::string token, std::string device_id, std::string device_name,
                                 std::string device_os, const core::EnvReader& env = core::process_env_reader());

struct UploadTicket {
  std::string blob_id;
  std::string upload_url;
};

struct UploadResult {
  std::string blob_id;
  std::uint64_t storage_used = 0;   // 0 when the reply omits it
  std::uint64_t storage_limit = 0;  // 0 when omitted
};

struct SyncClientOptions {
  std::shared_ptr<core::HttpClient> http;  // null: the shared libcurl client
  std::chrono::milliseconds api_timeout{30'000};
  std::chrono::milliseconds transfer_timeout{120'000};
};

class SyncClient {
 public:
  // Errors: check_sync_api_url's.
  static std::expected<std::shared_ptr<SyncClient>, SyncError> create(SyncClientConfig config,
                                                                      SyncClientOptions options = {});

  const SyncClientConfig& config() const { return config_; }

  // POST api_url + path with the bearer token, X-Device-Id and the JSON body; up to 3 attempts
  // ("POST {path} retry {n}/3 after {2s|4s}"), retrying only requests that got no response.
  // 401: Auth "unauthorized"; 403: Server (the reply's error or "forbidden"), QuotaExceeded for
  // the code QUOTA_EXCEEDED. Any other status: the reply's body text, for the endpoint to judge.
  boost::asio::awaitable<std::expected<std::string, SyncError>> post_json(std::string_view path,
                                                                          std::string body) const;

  // POST /upload. Errors besides post_json's: Server (the reply's error or "upload request
  // failed"; QuotaExceeded for its code), "missing blob_id", "missing upload_url".
  boost::asio::awaitable<std::expected<UploadTicket, SyncError>> request_upload(UploadRequest request) const;
  // PUT of the ciphertext to the presigned URL (3 attempts, 2 s and 4 s). Errors: Server
  // "S3 upload failed: {}", Network "upload failed after retries: {}", Server "invalid upload: {}".
  boost::asio::awaitable<std::expected<void, SyncError>> put_blob(std::string upload_url,
                                                                  std::span<const std::uint8_t> ciphertext) const;
  // POST /upload/complete. Errors besides post_json's: Server (the reply's error or "complete
  // upload failed").
  boost::asio::awaitable<std::expected<UploadResult, SyncError>> complete_upload(std::string blob_id) const;

 private:
  SyncClient(SyncClientConfig config, SyncClientOptions options);
  SyncClientConfig config_;
  SyncClientOptions options_;
};

// The body of POST /upload, fields in wire order.
std::string upload_request_json(const UploadRequest& request);

}  // namespace vistrel::sync
