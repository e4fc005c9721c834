#include "vistrel/sync/client.hpp"

#include <array>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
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

std::expected<std::optional<bool>, std::string> opt_bool(const nlohmann::ordered_json& reply, std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) return std::unexpected(fmt::format("invalid type for `{}`, expected a boolean", key));
  return it->get<bool>();
}

std::expected<std::optional<std::uint32_t>, std::string> opt_u32(const nlohmann::ordered_json& reply,
                                                                 std::string_view key) {
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(fmt::format("invalid type for `{}`, expected u32", key));
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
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

// A listed blob: all nine members required, the type one of the known names.
std::expected<DownloadBlob, std::string> read_download_blob(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::unexpected("invalid type for a blob, expected an object");
  DownloadBlob b;
  auto text = [&](std::string_view key, std::string& into) -> std::expected<void, std::string> {
    auto v = opt_text(j, key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(fmt::format("missing field `{}`", key));
    into = std::move(**v);
    return {};
  };
  std::string type;
  for (auto [key, into] : {std::pair<std::string_view, std::string*>{"blob_id", &b.blob_id},
                           {"blob_type", &type},
                           {"download_url", &b.download_url},
                           {"checksum", &b.checksum},
                           {"encryption_nonce", &b.encryption_nonce},
                           {"time_start", &b.time_start},
                           {"time_end", &b.time_end}}) {
    if (auto ok = text(key, *into); !ok) return std::unexpected(ok.error());
  }
  auto parsed_type = parse_blob_type(type);
  if (!parsed_type) return std::unexpected(fmt::format("unknown variant `{}` for `blob_type`", type));
  b.blob_type = *parsed_type;
  auto size = opt_u64(j, "size_bytes");
  if (!size) return std::unexpected(size.error());
  if (!*size) return std::unexpected("missing field `size_bytes`");
  b.size_bytes = **size;
  auto version = opt_u32(j, "key_version");
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::unexpected("missing field `key_version`");
  b.key_version = **version;
  return b;
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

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

boost::asio::awaitable<std::expected<InitResponse, SyncError>> SyncClient::init(InitRequest request) const {
  VISTREL_CO_TRY(auto body, co_await post_json("/init", init_request_json(request)));
  VISTREL_CO_TRY(auto reply, read_reply(body));
  InitResponse r;
  r.success = reply.success;
  r.error = std::move(reply.error);
  r.code = std::move(reply.code);
  auto is_new = opt_bool(reply.json, "is_new_user");
  if (!is_new) co_return std::unexpected(parse_failure(is_new.error(), body));
  r.is_new_user = is_new->value_or(false);
  for (auto [key, into] : {std::pair<std::string_view, std::optional<std::string>*>{"salt", &r.salt},
                           {"encrypted_master_key", &r.encrypted_master_key},
                           {"master_key_nonce", &r.master_key_nonce},
                           {"kdf_algorithm", &r.kdf_algorithm}}) {
    auto v = opt_text(reply.json, key);
    if (!v) co_return std::unexpected(parse_failure(v.error(), body));
    *into = std::move(*v);
  }
  for (auto [key, into] :
       {std::pair<std::string_view, std::optional<std::uint32_t>*>{"kdf_iterations", &r.kdf_iterations},
        {"kdf_memory", &r.kdf_memory},
        {"key_version", &r.key_version}}) {
    auto v = opt_u32(reply.json, key);
    if (!v) co_return std::unexpected(parse_failure(v.error(), body));
    *into = *v;
  }
  co_return r;
}

boost::asio::awaitable<std::expected<std::vector<DownloadBlob>, SyncError>> SyncClient::request_download(
    DownloadRequest request) const {
  VISTREL_CO_TRY(auto body, co_await post_json("/download", download_request_json(request)));
  VISTREL_CO_TRY(auto reply, read_reply(body));
  if (!reply.success) co_return std::unexpected(refusal(reply.error, reply.code, "download request failed"));
  std::vector<DownloadBlob> blobs;
  auto it = reply.json.find("blobs");
  if (it == reply.json.end() || it->is_null()) co_return blobs;
  if (!it->is_array()) co_return std::unexpected(parse_failure("invalid type for `blobs`, expected a sequence", body));
  blobs.reserve(it->size());
  for (const auto& item : *it) {
    auto b = read_download_blob(item);
    if (!b) co_return std::unexpected(parse_failure(b.error(), body));
    blobs.push_back(std::move(*b));
  }
  co_return blobs;
}

boost::asio::awaitable<std::expected<Bytes, SyncError>> SyncClient::fetch_blob(const DownloadBlob& blob) const {
  core::HttpRequest req;
  req.method = "GET";
  req.url = blob.download_url;
  req.timeout = options_.transfer_timeout;
  SyncError last = err(SyncErrorKind::Network, "download failed after retries");
  for (int n = 1; n <= kAttempts; ++n) {
    if (n >= 2) {
      const auto wait = std::chrono::seconds(1LL << (n - 1));
      log::warn(kTarget, "download retry {}/{} after {}s", n, kAttempts, wait.count());
      co_await runtime::sleep_for(wait);
    }
    auto job = [this, &req] { return options_.http->send(req); };
    auto reply = co_await runtime::spawn_blocking(std::move(job));
    if (!reply) {
      last = err(SyncErrorKind::Network, reply.error().message);
      continue;
    }
    if (reply->status >= 200 && reply->status <= 299) co_return Bytes(reply->body.begin(), reply->body.end());
    const auto reason = core::standard_reason_phrase(reply->status);
    const auto status = reason.empty() ? fmt::format("{}", reply->status) : fmt::format("{} {}", reply->status, reason);
    last = err(SyncErrorKind::Server, fmt::format("S3 download failed with status: {} body: {}", status,
                                                  core::utf8_lossy(cut_at_char_boundary(reply->body, 500))));
    if (reply->status >= 400 && reply->status <= 499) co_return std::unexpected(std::move(last));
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

std::string init_request_json(const InitRequest& r) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object()
      .member("device_id", r.device_id)
      .member("device_name", r.device_name)
      .member("device_os", r.device_os);
  if (r.device_os_version) w.member("device_os_version", *r.device_os_version);
  if (r.app_version) w.member("app_version", *r.app_version);
  if (r.encrypted_master_key) w.member("encrypted_master_key", *r.encrypted_master_key);
  if (r.master_key_nonce) w.member("master_key_nonce", *r.master_key_nonce);
  if (r.salt) w.member("salt", *r.salt);
  w.end_object();
  return out;
}

std::string download_request_json(const DownloadRequest& r) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  if (r.blob_ids) w.member("blob_ids", *r.blob_ids);
  if (r.time_range) {
    w.key("time_range").begin_object();
    if (r.time_range->start) w.member("start", *r.time_range->start);
    if (r.time_range->end) w.member("end", *r.time_range->end);
    w.end_object();
  }
  if (r.blob_types) {
    w.key("blob_types").begin_array();
    for (auto t : *r.blob_types) w.string(blob_type_name(t));
    w.end_array();
  }
  if (r.limit) w.member("limit", *r.limit);
  w.end_object();
  return out;
}

}  // namespace vistrel::sync
