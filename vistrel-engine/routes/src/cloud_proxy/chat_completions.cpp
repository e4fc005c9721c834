#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "vistrel/core/cloud_api.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/routes/cloud_proxy.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"

namespace vistrel::engine::routes::cloud_proxy {

namespace {

using server::Request;
using server::Response;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vistrel_engine::routes::cloud_proxy";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
// Chunks of the answer waiting for a slow client; the transfer waits when this many are queued.
constexpr std::size_t kQueuedChunks = 32;
// The most bytes of queued chunks joined into one piece of the response.
constexpr std::size_t kPieceBytes = 256 * 1024;
// How often a stream with nothing to send lets the server look whether its client is still there.
constexpr auto kIdleTick = 200ms;

// {"error":...,"message":...} as text/plain, the proxy's two refusals.
Response refusal(std::uint16_t status, std::string_view error, std::string_view message) {
  std::string body;
  core::JsonWriter w(body);
  w.begin_object().key("error").string(error).key("message").string(message).end_object();
  return Response::bytes_with(status, kTextPlain, std::move(body));
}

// The token goes only where nobody on the way can read it.
std::optional<std::string> destination_problem(std::string_view url) {
  auto parts = core::parse_url(url);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
    return fmt::format("the cloud API address {:?} is not an absolute http or https URL", url);
  }
  if (parts->scheme == "http" && !core::is_loopback_host(parts->host)) {
    return fmt::format("refusing to send the cloud token over plain http to {}", parts->host);
  }
  return std::nullopt;
}

// Hands the answer from the transfer's thread to the response's body: the head once, then
// chunks through a bounded queue. Whichever side leaves first lets the other go.
struct Relay {
  std::mutex mutex;
  std::condition_variable room;  // the transfer waits here while the queue is full
  runtime::Notify ready;         // the request's task waits here (head, chunk or end)
  std::optional<core::HttpResponseHead> head;
  std::deque<std::string> chunks;
  bool finished = false;
  bool client_gone = false;
  std::optional<core::HttpClientError> failure;
  std::shared_ptr<core::HttpCancel> cancel = std::make_shared<core::HttpCancel>();

  bool on_head(const core::HttpResponseHead& h) {
    {
      std::lock_guard lock(mutex);
      if (client_gone) return false;
      head = h;
    }
    ready.notify_one();
    return true;
  }
  bool on_body(std::string_view chunk) {
    {
      std::unique_lock lock(mutex);
      room.wait(lock, [&] { return client_gone || chunks.size() < kQueuedChunks; });
      if (client_gone) return false;
      chunks.emplace_back(chunk);
    }
    ready.notify_one();
    return true;
  }
  void finish(std::optional<core::HttpClientError> error) {
    {
      std::lock_guard lock(mutex);
      finished = true;
      failure = std::move(error);
    }
    ready.notify_one();
  }
  void leave() {
    {
      std::lock_guard lock(mutex);
      client_gone = true;
    }
    room.notify_all();
    cancel->cancel();
  }
};

// Owned by the response body: when the server drops the body (the client left, the stream
// ended, the server stopped) the upstream transfer is stopped.
struct RelayReader {
  std::shared_ptr<Relay> relay;
  explicit RelayReader(std::shared_ptr<Relay> r) : relay(std::move(r)) {}
  ~RelayReader() { relay->leave(); }
  RelayReader(const RelayReader&) = delete;
  RelayReader& operator=(const RelayReader&) = delete;
};

// The transfer runs on a thread of its own, not on the blocking pool: a streamed completion can
// last minutes, and the pool serves the database.
void start_transfer(std::shared_ptr<Relay> relay, core::HttpRequest request) {
  std::thread([relay = std::move(relay), request = std::move(request)]() mutable {
    request.cancel = relay->cancel;
    core::HttpBodySink sink{
        .on_head = [&](const core::HttpResponseHead& h) { return relay->on_head(h); },
        .on_body = [&](std::string_view chunk) { return relay->on_body(chunk); },
    };
    auto client = core::client_or_default(nullptr);
    auto result = client->send_streamed(request, sink);
    if (result) {
      relay->finish(std::nullopt);
    } else {
      relay->finish(std::move(result).error());
    }
  }).detach();
}

boost::asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<RelayReader> reader) {
  Relay& r = *reader->relay;
  for (;;) {
    {
      std::unique_lock lock(r.mutex);
      if (!r.chunks.empty()) {
        // What queued up while the last piece was written goes out as one write.
        std::string piece = std::move(r.chunks.front());
        r.chunks.pop_front();
        while (!r.chunks.empty() && piece.size() + r.chunks.front().size() <= kPieceBytes) {
          piece += r.chunks.front();
          r.chunks.pop_front();
        }
        lock.unlock();
        r.room.notify_all();
        co_return piece;
      }
      if (r.finished) {
        if (!r.failure) co_return std::nullopt;
        log::warn(kTarget, "cloud_proxy: upstream body failed: {}", r.failure->diagnostic());
        lock.unlock();
        // Ends the connection without the last chunk, so the client sees a cut answer rather
        // than a complete one.
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
    const bool woken = co_await r.ready.notified_for(kIdleTick);
    if (!woken) co_return std::string{};
  }
}

boost::asio::awaitable<Response> proxy(Request req) {
  auto body = co_await req.read_body();
  if (!body) {
    const bool too_large = body.error().kind == server::BodyErrorKind::too_large;
    co_return api::BodyRejection{
        too_large ? api::BodyRejectionKind::BodyTooLarge : api::BodyRejectionKind::BodyNotReadable,
        body.error().to_string()}
        .into_response();
  }
  auto state = req.state<server::AppState>();
  std::optional<std::string> token;
  if (state && state->cloud_token) token = state->cloud_token->load();
  if (!token || token->empty()) {
    co_return refusal(503, "cloud_token_missing", "sign in to vistrel to use cloud media analysis");
  }
  const std::string url = chat_completions_url();
  if (auto problem = destination_problem(url)) {
    log::warn(kTarget, "cloud_proxy: upstream send failed: {}", *problem);
    co_return refusal(502, "upstream_unreachable", *problem);
  }
  const auto agent = req.header("user-agent");
  log::debug(kTarget, "cloud_proxy: relaying {} bytes for {} ({:?})", body->size(), req.peer.to_string(),
             agent ? *agent : std::string_view("no user agent"));

  core::HttpRequest up;
  up.method = "POST";
  up.url = url;
  up.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  up.body = std::move(*body);
  up.connect_timeout = 10s;
  up.idle_timeout = 300s;
  auto relay = std::make_shared<Relay>();
  auto reader = std::make_shared<RelayReader>(relay);  // from here on, leaving stops the transfer
  start_transfer(relay, std::move(up));

  for (;;) {
    {
      std::lock_guard lock(relay->mutex);
      if (relay->head || relay->finished) break;
    }
    // An upstream slow to answer: a client that left meanwhile stops the transfer now rather
    // than when the upstream answers or times out.
    const bool woken = co_await relay->ready.notified_for(kIdleTick);
    if (!woken && req.client_left()) {
      log::debug(kTarget, "cloud_proxy: the client left before the upstream answered");
      co_return Response::empty(499);  // "client closed request": nobody reads it
    }
  }
  std::unique_lock lock(relay->mutex);
  if (!relay->head) {
    const std::string text = relay->failure ? relay->failure->diagnostic() : std::string("no answer");
    lock.unlock();
    log::warn(kTarget, "cloud_proxy: upstream send failed: {}", text);
    co_return refusal(502, "upstream_unreachable", text);
  }
  Response res;
  res.status = static_cast<std::uint16_t>(relay->head->status);
  if (auto type = relay->head->header("content-type")) res.headers.add("content-type", std::string(*type));
  lock.unlock();
  log::debug(kTarget, "cloud_proxy: upstream answered {}", res.status);
  if (res.status == 204 || res.status == 304) co_return res;  // no body may follow these heads
  res.body = server::StreamBody{[reader]() { return next_piece(reader); }};
  co_return res;
}

}  // namespace

std::string chat_completions_url() { return core::resolve_api_base_url() + "/v1/chat/completions"; }

server::Handler chat_completions_proxy_handler() { return proxy; }

void add_cloud_proxy_handlers(server::HandlerRegistry& handlers) {
  handlers.add("chat_completions_proxy_handler", chat_completions_proxy_handler());
}

}  // namespace vistrel::engine::routes::cloud_proxy
