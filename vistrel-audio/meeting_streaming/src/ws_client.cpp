#include "ws_client.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::meeting_streaming::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "vistrel_audio::meeting_streaming";

namespace {

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return fmt::format("timed out after {} s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// Runs `op` (on the current strand) for at most `limit` of the runtime's clock. On expiry a
// timer of that clock posts `on_expire` to the strand, which closes what the operation waits on so
// that it ends with an error. Nothing is cancelled through Asio's cancellation slots: a
// cross-strand co_spawn cancellation can fire after its coroutine has ended (Asio 1.81).
template <class T>
asio::awaitable<std::expected<T, std::string>> bounded(Strand strand, std::chrono::milliseconds limit,
                                                       asio::awaitable<std::expected<T, std::string>> op,
                                                       std::function<void()> on_expire) {
  auto expired = std::make_shared<std::atomic<bool>>(false);
  const asio::any_io_executor ex = strand;
  runtime::Clock& clock = runtime::clock_for(ex);
  // The clock may keep a cancelled callback until its deadline: it holds only a weak reference,
  // so nothing of the connection outlives this step through it.
  auto action = std::make_shared<std::function<void()>>(std::move(on_expire));
  std::weak_ptr<std::function<void()>> weak = action;
  auto fire = [expired, ex, weak] {
    auto f = weak.lock();
    if (!f) return;
    expired->store(true);
    asio::post(ex, [f] { (*f)(); });
  };
  auto timer = clock.arm(ex, clock.now() + limit, std::move(fire));
  auto outcome = co_await std::move(op);
  timer->cancel();
  action.reset();
  if (expired->load()) co_return std::unexpected(timed_out_text(limit));
  co_return outcome;
}

template <bool Tls>
struct Layer;
template <>
struct Layer<false> {
  using type = beast::tcp_stream;
};
template <>
struct Layer<true> {
  using type = beast::ssl_stream<beast::tcp_stream>;
};

template <bool Tls>
class Conn final : public WsConnection, public std::enable_shared_from_this<Conn<Tls>> {
 public:
  using Ws = websocket::stream<typename Layer<Tls>::type>;

  Conn(Strand strand, std::shared_ptr<ssl::context> ctx)
      : strand_(std::move(strand)), ctx_(std::move(ctx)), ws_(make_ws(strand_, ctx_)) {}
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  Ws& ws() { return ws_; }
  const Strand& strand() const { return strand_; }

  void close_socket() {
    beast::error_code ignored;
    auto& s = beast::get_lowest_layer(ws_).socket();
    if (s.is_open()) {
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
    }
  }

  asio::awaitable<std::expected<void, std::string>> send(std::string data, bool text,
                                                         std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    auto body = [](std::shared_ptr<Conn> c, std::string d,
                   bool t) -> asio::awaitable<std::expected<void, std::string>> {
      c->ws_.text(t);
      auto [ec, n] = co_await c->ws_.async_write(asio::buffer(d), kAwait);
      (void)n;
      if (ec) co_return std::unexpected(ec.message());
      co_return std::expected<void, std::string>{};
    };
    co_return co_await asio::co_spawn(
        strand_, bounded<void>(strand_, limit, body(self, std::move(data), text), expirer()), asio::use_awaitable);
  }

  asio::awaitable<std::expected<void, std::string>> close(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    auto body = [](std::shared_ptr<Conn> c) -> asio::awaitable<std::expected<void, std::string>> {
      auto [ec] = co_await c->ws_.async_close(websocket::close_reason{}, kAwait);
      if (ec) co_return std::unexpected(ec.message());
      co_return std::expected<void, std::string>{};
    };
    co_return co_await asio::co_spawn(strand_, bounded<void>(strand_, limit, body(self), expirer()),
                                      asio::use_awaitable);
  }

  std::function<void()> expirer() {
    auto self = this->shared_from_this();
    return [self] { self->close_socket(); };
  }

  asio::awaitable<WsRead> read() override {
    auto self = this->shared_from_this();
    auto body = [](std::shared_ptr<Conn> c) -> asio::awaitable<WsRead> {
      beast::flat_buffer buf;
      auto [ec, n] = co_await c->ws_.async_read(buf, kAwait);
      (void)n;
      WsRead r;
      if (ec == websocket::error::closed) {
        r.kind = WsReadKind::closed;
      } else if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        r.kind = WsReadKind::aborted;
        r.data = ec.message();
      } else if (ec) {
        r.kind = WsReadKind::failed;
        r.data = ec.message();
      } else {
        r.kind = c->ws_.got_text() ? WsReadKind::text : WsReadKind::binary;
        r.data = beast::buffers_to_string(buf.data());
      }
      co_return r;
    };
    co_return co_await asio::co_spawn(strand_, body(self), asio::use_awaitable);
  }

  void shut() override {
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->close_socket(); });
  }

 private:
  static Ws make_ws(const Strand& strand, const std::shared_ptr<ssl::context>& ctx) {
    if constexpr (Tls) {
      return Ws(strand, *ctx);
    } else {
      return Ws(strand);
    }
  }
  Strand strand_;
  std::shared_ptr<ssl::context> ctx_;
  Ws ws_;
};

std::string host_header(const WsTarget& t) {
  const bool v6 = t.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + t.host + "]" : t.host;
  const std::uint16_t dflt = t.tls ? 443 : 80;
  if (t.port != dflt) h += ":" + std::to_string(t.port);
  return h;
}

// One attempt over `eps`: TCP (each address in turn), TLS for wss, the upgrade; each step bounded.
template <bool Tls>
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> attempt(Strand strand, const WsTarget& t,
                                                                                   const ConnectLimits& limits,
                                                                                   std::vector<tcp::endpoint> eps,
                                                                                   bool no_delay) {
  std::shared_ptr<ssl::context> ctx;
  if constexpr (Tls) {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);  // OpenSSL's default store (SSL_CERT_FILE / SSL_CERT_DIR honoured)
    ctx->set_verify_mode(ssl::verify_peer);
  }
  auto conn = std::make_shared<Conn<Tls>>(strand, ctx);
  auto expire = [conn] { conn->close_socket(); };
  auto tcp_step = [](std::shared_ptr<Conn<Tls>> c,
                     std::vector<tcp::endpoint> list) -> asio::awaitable<std::expected<void, std::string>> {
    auto [ec, ep] = co_await asio::async_connect(c->socket(), list, kAwait);
    (void)ep;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  };
  auto connected = co_await bounded<void>(strand, limits.step, tcp_step(conn, std::move(eps)), expire);
  if (!connected) co_return std::unexpected(connected.error());
  if (no_delay) {
    beast::error_code ec;
    conn->socket().set_option(tcp::no_delay(true), ec);
    if (ec) {
      beast::error_code ignored;
      vistrel::log::debug(kTarget, "meeting streaming: failed to set TCP_NODELAY for {}: {}",
                          conn->socket().remote_endpoint(ignored).address().to_string(), ec.message());
    }
  }
  if constexpr (Tls) {
    SSL* native = conn->ws().next_layer().native_handle();
    beast::error_code addr_ec;
    (void)asio::ip::make_address(t.host, addr_ec);
    if (addr_ec) {
      SSL_set_tlsext_host_name(native, t.host.c_str());
      SSL_set1_host(native, t.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
    }
    auto tls_step = [](std::shared_ptr<Conn<Tls>> c) -> asio::awaitable<std::expected<void, std::string>> {
      auto [ec] = co_await c->ws().next_layer().async_handshake(ssl::stream_base::client, kAwait);
      if (ec) co_return std::unexpected("TLS handshake failed: " + ec.message());
      co_return std::expected<void, std::string>{};
    };
    auto tls = co_await bounded<void>(strand, limits.step, tls_step(conn), expire);
    if (!tls) co_return std::unexpected(tls.error());
  }
  auto headers = t.headers;
  conn->ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  conn->ws().read_message_max(limits.max_message);
  auto hs_step = [](std::shared_ptr<Conn<Tls>> c, std::string host,
                    std::string target) -> asio::awaitable<std::expected<void, std::string>> {
    websocket::response_type res;
    auto [ec] = co_await c->ws().async_handshake(res, host, target, kAwait);
    if (ec) {
      if (res.result_int() != 0)
        co_return std::unexpected(
            fmt::format("HTTP {} {}: {}", res.result_int(), std::string(res.reason()), ec.message()));
      co_return std::unexpected("WebSocket handshake failed: " + ec.message());
    }
    co_return std::expected<void, std::string>{};
  };
  auto hs = co_await bounded<void>(strand, limits.step, hs_step(conn, host_header(t), t.target), expire);
  if (!hs) co_return std::unexpected(hs.error());
  co_return std::static_pointer_cast<WsConnection>(conn);
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> attempt_any(Strand strand, const WsTarget& t,
                                                                                       const ConnectLimits& limits,
                                                                                       std::vector<tcp::endpoint> eps,
                                                                                       bool no_delay) {
  if (t.tls) co_return co_await attempt<true>(std::move(strand), t, limits, std::move(eps), no_delay);
  co_return co_await attempt<false>(std::move(strand), t, limits, std::move(eps), no_delay);
}

asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve(Strand strand, const WsTarget& t,
                                                                                 const ConnectLimits& limits) {
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto step = [](std::shared_ptr<tcp::resolver> r, std::string host,
                 std::string port) -> asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> {
    auto [ec, results] = co_await r->async_resolve(host, port, kAwait);
    if (ec) co_return std::unexpected(ec.message());
    co_return results;
  };
  co_return co_await bounded<tcp::resolver::results_type>(
      strand, limits.step, step(resolver, t.host, std::to_string(t.port)), [resolver] { resolver->cancel(); });
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> first_attempt(Strand strand,
                                                                                         const WsTarget& t,
                                                                                         const ConnectLimits& limits) {
  auto results = co_await resolve(strand, t, limits);
  if (!results) co_return std::unexpected(results.error());
  if (results->empty()) co_return std::unexpected(std::string("could not resolve to any address"));
  std::vector<tcp::endpoint> eps;
  for (const auto& r : *results) eps.push_back(r.endpoint());
  co_return co_await attempt_any(strand, t, limits, std::move(eps), false);
}

// Runs on `strand`, the connection's strand from here on.
asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> connect_on_strand(WsTarget t,
                                                                                             ConnectLimits limits,
                                                                                             Strand strand) {
  auto first = co_await first_attempt(strand, t, limits);
  if (first || !is_route_failure(first.error())) co_return first;

  auto again = co_await resolve(strand, t, limits);
  if (!again) co_return std::unexpected(again.error());
  std::optional<std::string> last;
  for (const auto& r : *again) {
    const auto ep = r.endpoint();
    if (!ep.address().is_v4()) continue;
    vistrel::log::debug(kTarget, "meeting streaming: websocket IPv6 route failed; retrying {} via IPv4 {}", t.host,
                        ep.address().to_string());
    std::vector<tcp::endpoint> one;
    one.push_back(ep);
    auto conn = co_await attempt_any(strand, t, limits, std::move(one), true);
    if (conn) co_return conn;
    last = conn.error();
  }
  if (last) co_return std::unexpected(*last);
  co_return first;
}

}  // namespace

bool is_route_failure(std::string_view error_text) {
  const std::string l = lower(std::string(error_text));
  return l.find("no route to host") != std::string::npos || l.find("hostunreachable") != std::string::npos ||
         l.find("network is unreachable") != std::string::npos;
}

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> connect_ws(WsTarget target,
                                                                                      ConnectLimits limits) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connect_on_strand(std::move(target), limits, strand), asio::use_awaitable);
}

}  // namespace vistrel::audio::meeting_streaming::detail
