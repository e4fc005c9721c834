#include "vistrel/sync/client.hpp"

#include <array>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/sync/destination/http_put.hpp"

namespace vistrel::sync {
namespace {

constexpr std::string_view kTarget = "vistrel_sync::client";
constexpr int kAttempts = 3;
constexpr std::string_view kQuotaCode = "QUOTA_EXCEEDED";

SyncError err(SyncErrorKind kind, std::string text) { return SyncError::make(kind, std::move(text)); }

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// A reply member that must be absent, null or a string.
std::expected<std::optional<std::string>, std::string> opt_text(const nlohmann::ordered_json& reply,
                                                                std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
  return it->get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> opt_u64(const nlohmann::ordered_json& reply,
                                                                 std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned()) return std::unexpected(fmt::format("invalid type for `{}`, expected u64", key));
  return it->get<std::uint64_t>();
}

// The parts of a reply every endpoint reads: `success` (required), `error` and `code`.
struct Reply {
  nlohmann::ordered_json json;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

SyncError parse_failure(std::string_view why, std::string_view body) {
  return err(SyncErrorKind::Serialization, fmt::format("failed to parse response: {} - body: {}", why, body));
}

std::expected<Reply, SyncError> read_reply(const std::string& body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return std::unexpected(parse_failure(parsed.error().to_string(), body));
  Reply r;
  r.json = std::move(*parsed);
  if (!r.json.is_object()) return std::unexpected(parse_failure("invalid type, expected an object", body));
  auto success = r.json.find("success");
  if (success == r.json.end()) return std::unexpected(parse_failure("missing field `success`", body));
  if (!success->is_boolean())
    return std::unexpected(parse_failure("invalid type for `success`, expected a boolean", body));
  r.success = success->get<bool>();
  auto error = opt_text(r.json, "error");
  if (!error) return std::unexpected(parse_failure(error.error(), body));
  auto code = opt_text(r.json, "code");
  if (!code) return std::unexpected(parse_failure(code.error(), body));
  r.error = std::move(*error);
  r.code = std::move(*code);
  return r;
}

// A refusal: the service's quota code, else Server with its text or `fallback`.
SyncError refusal(const std::optional<std::string>& error, const std::optional<std::string>& code,
                  std::string_view fallback) {
  if (code && *code == kQuotaCode) return err(SyncErrorKind::QuotaExceeded, error.value_or("quota exceeded"));
  return err(SyncErrorKind::Server, error.value_or(std::string(fallback)));
}

}  // namespace

std::string_view builtin_sync_api_url() noexcept { return VISTREL_SYNC_API_URL; }

std::string sync_api_url(const core::EnvReader& env) {
  auto v = core::env_first_nonempty(env, {"VISTREL_SYNC_API_URL"});
  return v ? *v : std::string(builtin_sync_api_url());
}

std::expected<void, SyncError> check_sync_api_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return std::unexpected(err(SyncErrorKind::Network, "invalid sync API URL: out of memory"));
  const std::string text(url);
  if (auto rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(err(SyncErrorKind::Network, fmt::format("invalid sync API URL: {}", curl_url_strerror(rc))));
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(h.get(), which, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  if (scheme == "https") return {};
  if (scheme != "http")
    return std::unexpected(
        err(SyncErrorKind::Network, fmt::format("invalid sync API URL: unsupported scheme {}", scheme)));
  // The bearer token would cross the network in the clear.
  if (!is_loopback_host(host))
    return std::unexpected(err(SyncErrorKind::Network, fmt::format("refusing plain http to {}", host)));
  return {};
}

SyncClientConfig sync_config_new(std::string token, std::string device_id, std::string device_name,
                                 std::string device_os, const core::EnvReader& env) {
  return SyncClientConfig{sync_api_url(env),      std::move(token),     std::move(device_id),
                          std::move(device_name), std::move(device_os), std::nullopt};
}

SyncClient::SyncClient(SyncClientConfig config, SyncClientOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
  options_.http = core::client_or_default(std::move(options_.http));
}

std::expected<std::shared_ptr<SyncClient>, SyncError> SyncClient::create(SyncClientConfig config,
                                                                         SyncClientOptions options) {
  if (auto ok = check_sync_api_url(config.api_url); !ok) return std::unexpected(std::move(ok).error());
  return std::shared_ptr<SyncClient>(new SyncClient(std::move(config), std::move(options)));
}

boost::asio::awaitable<std::expected<std::string, SyncError>> SyncClient::post_json(std::string_view path,
                                                                                    std::string body) const {
  // libcurl sends header values as written, so a line break would start another header; the
  // error never quotes the value, which may be the token.
  if (!destination::is_valid_header_value(config_.api_token) || !destination::is_valid_header_value(config_.device_id))
    co_return std::unexpected(err(SyncErrorKind::Network, "invalid header value in the sync configuration"));
  core::HttpRequest req;
  req.method = "POST";
  req.url = config_.api_url + std::string(path);
  req.headers = {{"Authorization", "Bearer " + config_.api_token},
                 {"X-Device-Id", config_.device_id},
                 {"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = options_.api_timeout;

  SyncError last = err(SyncErrorKind::Network, "no attempt made");
  for (int n = 1; n <= kAttempts; ++n) {
    if (n >= 2) {
      const auto wait = std::chrono::seconds(1LL << (n - 1));
      log::warn(kTarget, "POST {} retry {}/{} after {}s", path, n, kAttempts, wait.count());
      co_await runtime::sleep_for(wait);
    }
    auto job = [this, &req] { return options_.http->send(req); };
    auto reply = co_await runtime::spawn_blocking(std::move(job));
    if (!reply) {
      last = err(SyncErrorKind::Network, reply.error().message);
      continue;
    }
    if (reply->status == 401) co_return std::unexpected(err(SyncErrorKind::Auth, "unauthorized"));
    if (reply->status == 403) {
      auto parsed = core::parse_json(reply->body);
      std::optional<std::string> error, code;
      if (parsed && parsed->is_object()) {
        error = opt_text(*parsed, "error").value_or(std::nullopt);
        code = opt_text(*parsed, "code").value_or(std::nullopt);
      }
      co_return std::unexpected(refusal(error, code, "forbidden"));
    }
    co_return std::move(reply->body);
  }
  co_return std::unexpected(std::move(last));
}

boost::asio::awaitable<std::expected<UploadTicket, SyncError>> SyncClient::request_upload(UploadRequest request) const {
  request.device_id = config_.device_id;
  VISTREL_CO_TRY(auto body, co_await post_json("/upload", upload_request_json(request)));
  VISTREL_CO_TRY(auto reply, read_reply(body));
  if (!reply.success) co_return std::unexpected(refusal(reply.error, reply.code, "upload request failed"));
  auto blob_id = opt_text(reply.json, "blob_id");
  auto upload_url = opt_text(reply.json, "upload_url");
  if (!blob_id) co_return std::unexpected(parse_failure(blob_id.error(), body));
  if (!upload_url) co_return std::unexpected(parse_failure(upload_url.error(), body));
  if (!*blob_id) co_return std::unexpected(err(SyncErrorKind::Server, "missing blob_id"));
  if (!*upload_url) co_return std::unexpected(err(SyncErrorKind::Server, "missing upload_url"));
  co_return UploadTicket{std::move(**blob_id), std::move(**upload_url)};
}

boost::asio::awaitable<std::expected<void, SyncError>> SyncClient::put_blob(
    std::string upload_url, std::span<const std::uint8_t> ciphertext) const {
  destination::HttpPutDestination dest;
  dest.url = std::move(upload_url);
  dest.client = options_.http;
  dest.timeout = options_.transfer_timeout;
  dest.base_backoff = std::chrono::seconds(2);
  dest.max_attempts = 3;
  destination::PutRequest put;
  put.body = ciphertext;
  put.content_type = "application/octet-stream";
  put.headers = {{"x-upsert", "true"}};
  auto outcome = co_await destination::http_put_upload(dest, put);
  if (outcome) co_return std::expected<void, SyncError>{};
  const auto& e = outcome.error();
  switch (e.kind) {
    case destination::PutErrorKind::Rejected:
      co_return std::unexpected(err(SyncErrorKind::Server, fmt::format("S3 upload failed: {}", e.message)));
    case destination::PutErrorKind::Failed:
      co_return std::unexpected(err(SyncErrorKind::Network, fmt::format("upload failed after retries: {}", e.message)));
    case destination::PutErrorKind::Invalid:
      break;
  }
  co_return std::unexpected(err(SyncErrorKind::Server, fmt::format("invalid upload: {}", e.message)));
}

boost::asio::awaitable<std::expected<UploadResult, SyncError>> SyncClient::complete_upload(std::string blob_id) const {
  std::string request;
  core::JsonWriter(request).begin_object().member("blob_id", blob_id).end_object();
  VISTREL_CO_TRY(auto body, co_await post_json("/upload/complete", std::move(request)));
  VISTREL_CO_TRY(auto reply, read_reply(body));
  if (!reply.success) co_return std::unexpected(refusal(reply.error, reply.code, "complete upload failed"));
  auto used = opt_u64(reply.json, "storage_used");
  if (!used) co_return std::unexpected(parse_failure(used.error(), body));
  auto limit = opt_u64(reply.json, "storage_limit");
  if (!limit) co_return std::unexpected(parse_failure(limit.error(), body));
  co_return UploadResult{std::move(blob_id), used->value_or(0), limit->value_or(0)};
}

std::string upload_request_json(const UploadRequest& r) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object()
      .member("blob_type", blob_type_name(r.blob_type))
      .member("time_start", r.time_start)
      .member("time_end", r.time_end)
      .member("size_bytes", r.size_bytes)
      .member("checksum", r.checksum)
      .member("device_id", r.device_id)
      .member("key_version", r.key_version)
      .member("encryption_nonce", r.encryption_nonce);
  if (r.search_tokens) w.member("search_tokens", *r.search_tokens);
  w.end_object();
  return out;
}

}  // namespace vistrel::sync
