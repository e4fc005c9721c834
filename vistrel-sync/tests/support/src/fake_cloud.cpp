#include "vistrel/sync/testing/fake_cloud.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/engine/server/router.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::sync::testing {

namespace srv = vistrel::engine::server;
using nlohmann::json;

struct FakeCloud::State {
  mutable std::mutex mu;
  FakeCloudOptions options;
  std::uint16_t port = 0;
  std::vector<FakeBlob> blobs;
  std::vector<FakeRequest> requests;
  std::uint64_t storage_used = 0;
  std::size_t issued = 0;
  // switches
  std::optional<std::size_t> quota_after;
  bool unauthorized = false;
  std::size_t failing_puts = 0;
  std::uint16_t failing_status = 503;
  std::function<bool(const FakeUploadMeta&)> refuse;
  bool omit_blob_id = false;

  std::size_t completed_count() const {
    std::size_t n = 0;
    for (const auto& b : blobs) n += b.completed ? 1 : 0;
    return n;
  }
  FakeBlob* find(std::string_view id) {
    for (auto& b : blobs)
      if (b.blob_id == id) return &b;
    return nullptr;
  }
  // Records the request; the status is filled in by the answer.
  std::size_t record(const srv::Request& req, std::string body) {
    FakeRequest r;
    r.method = std::string(srv::method_name(req.method));
    r.path = req.path;
    if (auto a = req.header("Authorization")) r.authorization = std::string(*a);
    if (auto d = req.header("X-Device-Id")) r.device_id = std::string(*d);
    r.body = std::move(body);
    requests.push_back(std::move(r));
    return requests.size() - 1;
  }
  srv::Response answer(std::size_t index, srv::Response resp) {
    requests[index].status = resp.status;
    return resp;
  }
};

struct FakeCloud::Server {
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<srv::HttpServer> http;
  runtime::JoinHandle<void> serving;
};

namespace {

std::string text_or_empty(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

FakeUploadMeta read_meta(const json& j) {
  FakeUploadMeta m;
  m.blob_type = text_or_empty(j, "blob_type");
  m.time_start = text_or_empty(j, "time_start");
  m.time_end = text_or_empty(j, "time_end");
  m.checksum = text_or_empty(j, "checksum");
  m.device_id = text_or_empty(j, "device_id");
  m.encryption_nonce = text_or_empty(j, "encryption_nonce");
  if (auto it = j.find("size_bytes"); it != j.end() && it->is_number_unsigned())
    m.size_bytes = it->get<std::uint64_t>();
  if (auto it = j.find("key_version"); it != j.end() && it->is_number_unsigned())
    m.key_version = it->get<std::uint32_t>();
  if (auto it = j.find("search_tokens"); it != j.end() && it->is_array()) {
    std::vector<std::string> tokens;
    for (const auto& t : *it)
      if (t.is_string()) tokens.push_back(t.get<std::string>());
    m.search_tokens = std::move(tokens);
  }
  return m;
}

json meta_json(const FakeBlob& b) {
  json j = {{"blob_id", b.blob_id},
            {"blob_type", b.meta.blob_type},
            {"time_start", b.meta.time_start},
            {"time_end", b.meta.time_end},
            {"size_bytes", b.meta.size_bytes},
            {"checksum", b.meta.checksum},
            {"device_id", b.meta.device_id},
            {"key_version", b.meta.key_version},
            {"encryption_nonce", b.meta.encryption_nonce}};
  if (b.meta.search_tokens) j["search_tokens"] = *b.meta.search_tokens;
  return j;
}

void dump(const std::filesystem::path& dir, const FakeBlob& b) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir / (b.blob_id + ".bin"), std::ios::binary) << b.bytes;
  std::ofstream(dir / (b.blob_id + ".json"), std::ios::binary) << meta_json(b).dump();
}

srv::Response reply(std::uint16_t status, const json& body) { return srv::Response::json(status, body.dump()); }

using StatePtr = std::shared_ptr<FakeCloud::State>;

// The state travels as a parameter, so the coroutine frame owns a copy of the handle.
boost::asio::awaitable<srv::Response> upload_request(StatePtr st, srv::Request req) {
  auto body = co_await req.read_body();
  std::string text = body ? *body : std::string();
  std::lock_guard lk(st->mu);
  const auto i = st->record(req, text);
  if (st->unauthorized) co_return st->answer(i, srv::Response::empty(401));
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    co_return st->answer(i, reply(400, {{"success", false}, {"error", "bad upload request"}}));
  auto meta = read_meta(parsed);
  if (st->quota_after && st->completed_count() >= *st->quota_after)
    co_return st->answer(i, reply(403, {{"error", "storage quota exceeded"}, {"code", "QUOTA_EXCEEDED"}}));
  if (st->refuse && st->refuse(meta))
    co_return st->answer(i, reply(200, {{"success", false}, {"error", "blob refused"}}));
  FakeBlob blob;
  blob.blob_id = fmt::format("blob-{}", ++st->issued);
  blob.meta = std::move(meta);
  json out = {{"success", true},
              {"upload_url", fmt::format("http://127.0.0.1:{}/storage/{}?sig=fake#part", st->port, blob.blob_id)},
              {"expires_in", 3600}};
  if (!st->omit_blob_id) out["blob_id"] = blob.blob_id;
  st->blobs.push_back(std::move(blob));
  co_return st->answer(i, reply(200, out));
}

boost::asio::awaitable<srv::Response> put_request(StatePtr st, srv::Request req) {
  auto body = co_await req.read_body();
  std::lock_guard lk(st->mu);
  const auto i = st->record(req, {});
  if (st->failing_puts > 0) {
    --st->failing_puts;
    co_return st->answer(i, srv::Response::text(st->failing_status, "storage unavailable"));
  }
  if (!body) co_return st->answer(i, srv::Response::text(413, body.error().message));
  auto* blob = st->find(req.param("blob_id").value_or(""));
  if (!blob) co_return st->answer(i, srv::Response::text(404, "no such upload"));
  blob->bytes = std::move(*body);
  blob->put = true;
  co_return st->answer(i, srv::Response::empty(200));
}

boost::asio::awaitable<srv::Response> complete_request(StatePtr st, srv::Request req) {
  auto body = co_await req.read_body();
  std::string text = body ? *body : std::string();
  std::lock_guard lk(st->mu);
  const auto i = st->record(req, text);
  if (st->unauthorized) co_return st->answer(i, srv::Response::empty(401));
  auto parsed = json::parse(text, nullptr, false);
  auto* blob = parsed.is_object() ? st->find(text_or_empty(parsed, "blob_id")) : nullptr;
  if (!blob) co_return st->answer(i, reply(200, {{"success", false}, {"error", "unknown blob"}}));
  if (!blob->put) co_return st->answer(i, reply(200, {{"success", false}, {"error", "blob not uploaded"}}));
  if (blob->bytes.size() != blob->meta.size_bytes)
    co_return st->answer(i, reply(200, {{"success", false}, {"error", "size mismatch"}}));
  if (!blob->completed) {
    blob->completed = true;
    st->storage_used += blob->bytes.size();
    if (st->options.dump_dir) dump(*st->options.dump_dir, *blob);
  }
  co_return st->answer(
      i, reply(200,
               {{"success", true}, {"storage_used", st->storage_used}, {"storage_limit", st->options.storage_limit}}));
}

template <auto Fn>
srv::Handler handler(StatePtr st) {
  return [st](srv::Request req) { return Fn(st, std::move(req)); };
}

}  // namespace

std::unique_ptr<FakeCloud> FakeCloud::start(FakeCloudOptions options) {
  std::unique_ptr<FakeCloud> cloud(new FakeCloud());
  cloud->state_ = std::make_shared<State>();
  cloud->state_->options = options;

  srv::Router router;
  auto add = [&](std::string_view path, srv::MethodRouter methods) {
    if (auto ok = router.route(path, std::move(methods)); !ok) throw std::runtime_error(ok.error().to_string());
  };
  add("/api/sync/upload", srv::MethodRouter(srv::Method::post, "fake_upload", handler<upload_request>(cloud->state_)));
  add("/api/sync/upload/complete",
      srv::MethodRouter(srv::Method::post, "fake_upload_complete", handler<complete_request>(cloud->state_)));
  // Archive media files go up to 50 MiB.
  add("/storage/:blob_id",
      srv::MethodRouter(srv::Method::put, "fake_storage_put", handler<put_request>(cloud->state_), 64 * 1024 * 1024));

  runtime::RuntimeOptions ro;
  ro.worker_threads = 2;
  ro.blocking_threads = 2;
  ro.thread_name = "fake-cloud";
  auto rt = runtime::Runtime::create(std::move(ro));
  if (!rt) throw std::runtime_error(rt.error().to_string());
  auto server = std::make_unique<Server>();
  server->rt = std::move(*rt);
  auto http = srv::HttpServer::bind(server->rt->executor(), {.address = options.address, .port = options.port},
                                    std::move(router));
  if (!http) throw std::runtime_error(http.error().to_string());
  server->http = std::move(*http);
  cloud->state_->port = server->http->local_address().port;
  server->serving = server->rt->spawn("fake-cloud", server->http->serve());
  cloud->server_ = std::move(server);
  return cloud;
}

FakeCloud::~FakeCloud() {
  if (!server_) return;
  server_->http->stop();
  (void)server_->rt->block_on(server_->serving.join());
  server_->http.reset();
  server_->rt.reset();
}

std::uint16_t FakeCloud::port() const { return state_->port; }
std::string FakeCloud::api_url() const { return fmt::format("http://127.0.0.1:{}/api/sync", state_->port); }

void FakeCloud::set_quota_after(std::optional<std::size_t> n) {
  std::lock_guard lk(state_->mu);
  state_->quota_after = n;
}
void FakeCloud::set_unauthorized(bool on) {
  std::lock_guard lk(state_->mu);
  state_->unauthorized = on;
}
void FakeCloud::fail_next_puts(std::size_t k, std::uint16_t status) {
  std::lock_guard lk(state_->mu);
  state_->failing_puts = k;
  state_->failing_status = status;
}
void FakeCloud::refuse_blobs(std::function<bool(const FakeUploadMeta&)> predicate) {
  std::lock_guard lk(state_->mu);
  state_->refuse = std::move(predicate);
}
void FakeCloud::set_omit_blob_id(bool on) {
  std::lock_guard lk(state_->mu);
  state_->omit_blob_id = on;
}

std::vector<FakeBlob> FakeCloud::blobs() const {
  std::lock_guard lk(state_->mu);
  return state_->blobs;
}
std::vector<FakeBlob> FakeCloud::completed_blobs() const {
  std::lock_guard lk(state_->mu);
  std::vector<FakeBlob> out;
  for (const auto& b : state_->blobs)
    if (b.completed) out.push_back(b);
  return out;
}
std::vector<FakeRequest> FakeCloud::requests() const {
  std::lock_guard lk(state_->mu);
  return state_->requests;
}
std::size_t FakeCloud::count_requests(const std::string& method, const std::string& path_prefix) const {
  std::lock_guard lk(state_->mu);
  std::size_t n = 0;
  for (const auto& r : state_->requests)
    if (r.method == method && r.path.starts_with(path_prefix)) ++n;
  return n;
}
std::uint64_t FakeCloud::storage_used() const {
  std::lock_guard lk(state_->mu);
  return state_->storage_used;
}
void FakeCloud::clear() {
  std::lock_guard lk(state_->mu);
  state_->blobs.clear();
  state_->requests.clear();
  state_->storage_used = 0;
}

}  // namespace vistrel::sync::testing
