#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <poll.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"

#include "websocket_impl.hpp"

namespace vistrel::engine::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::server::http";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

SocketAddress to_address(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return SocketAddress{addr.to_string(), ep.port()};
}

// Origin-form ("/p?q") or absolute-form ("http://host/p?q"); anything else is refused.
bool split_target(std::string_view target, std::string& path, std::optional<std::string>& query) {
  std::string_view rest;
  if (target.starts_with('/')) {
    rest = target;
  } else {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view scheme = target.substr(0, scheme_end);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
    std::string_view after = target.substr(scheme_end + 3);
    auto cut = after.find_first_of("/?");
    if (cut == 0 || after.empty()) return false;  // no authority
    rest = cut == std::string_view::npos ? std::string_view("/") : after.substr(cut);
    if (rest.starts_with('?')) {
      path = "/";
      query = std::string(rest.substr(1));
      return true;
    }
  }
  auto q = rest.find('?');
  path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) query = std::string(rest.substr(q + 1));
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool is_base64_16(std::string_view key) {
  // 16 bytes of base64: 22 symbols and "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  return true;
}

template <class Fields>
std::optional<std::string> websocket_refusal(const http::request_header<Fields>& h) {
  if (h.method() != http::verb::get) return "the upgrade must be a GET";
  if (h.version() < 11) return "the upgrade needs HTTP/1.1";
  if (!has_token(h[http::field::connection], "upgrade")) return "Connection header does not include `upgrade`";
  if (!has_token(h[http::field::upgrade], "websocket")) return "Upgrade header is not `websocket`";
  if (h[http::field::sec_websocket_version] != "13") return "Sec-WebSocket-Version must be 13";
  if (!is_base64_16(h[http::field::sec_websocket_key])) return "Sec-WebSocket-Key is missing or malformed";
  return std::nullopt;
}

Response bad_request(std::string_view what) { return Response::json_error(400, fmt::format("bad request: {}", what)); }

bool is_protocol_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The context under a caller's strand. A server bound from inside a task gets that task's strand;
// connection strands made over it would all queue behind that one strand, and each request would
// wait for whichever thread holds it.
asio::any_io_executor context_executor(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s2 = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      ex = s2->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace

// ---- shared server state ----
struct Connection;

struct HttpServer::Shared : std::enable_shared_from_this<HttpServer::Shared> {
  Shared(asio::any_io_executor ex, ServerConfig cfg, Router r)
      : executor(context_executor(std::move(ex))),
        config(std::move(cfg)),
        router(std::make_shared<const Router>(std::move(r))),
        accept_strand(asio::make_strand(executor)),
        acceptor(accept_strand) {}

  asio::any_io_executor executor;
  ServerConfig config;
  std::shared_ptr<const Router> router;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor acceptor;
  SocketAddress local;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  std::uint64_t next_id = 0;

  asio::awaitable<void> accept_loop();
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, asio::any_io_executor ex) : stream(std::move(s)), strand(std::move(ex)) {}

  beast::tcp_stream stream;
  asio::any_io_executor strand;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::buffer_body>> parser;
  SocketAddress peer;
  SocketAddress local;
  std::uint64_t id = 0;
  bool idle = false;
  bool upgraded = false;
  // The upgraded stream, for stop() to end it.
  std::weak_ptr<WebSocket::Impl> websocket;

  // The request in progress.
  std::uint64_t generation = 0;
  bool continue_pending = false;
  bool continue_sent = false;
  bool body_failed = false;
  std::optional<std::string> protocol_error;
  std::uint64_t body_bytes = 0;
  std::size_t body_limit = kDefaultBodyLimit;
  std::string chunk;
  std::chrono::milliseconds io_timeout{0};

  // Reads the next piece of the body into `chunk`.
  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_piece(std::size_t max) {
    if (parser->is_done()) co_return std::optional<std::string>{};
    if (continue_pending && !continue_sent) {
      continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(io_timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()), kAwait);
      (void)n;
      if (ec) {
        body_failed = true;
        co_return std::unexpected(BodyError{BodyErrorKind::not_readable, {}, ec.message()});
      }
    }
    chunk.resize(std::max<std::size_t>(max, 1));
    for (;;) {
      auto& body = parser->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      stream.expires_after(io_timeout);
      auto [ec, n] = co_await http::async_read_some(stream, buffer, *parser, kAwait);
      (void)n;
      std::size_t produced = chunk.size() - parser->get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        body_failed = true;
        if (is_protocol_error(ec)) protocol_error = ec.message();
        co_return std::unexpected(BodyError{BodyErrorKind::not_readable, {}, ec.message()});
      }
      if (produced > 0) {
        body_bytes += produced;
        co_return std::optional<std::string>(std::string(chunk.data(), produced));
      }
      if (parser->is_done()) co_return std::optional<std::string>{};
    }
  }
};

namespace {

bool peer_left(tcp::socket& socket);

// The body of the request in progress, read from the connection on demand.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(std::shared_ptr<Connection> c, std::uint64_t generation) : c_(std::move(c)), generation_(generation) {}

  asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(std::size_t max) override {
    if (!c_ || c_->generation != generation_)
      co_return std::unexpected(BodyError{BodyErrorKind::not_readable, {}, "the request has ended"});
    co_return co_await c_->read_piece(max);
  }
  std::optional<std::uint64_t> declared_length() const override {
    if (!c_ || c_->generation != generation_ || !c_->parser) return std::nullopt;
    auto cl = c_->parser->content_length();
    if (cl) return *cl;
    if (!c_->parser->chunked()) return 0;  // neither length nor chunked: no body
    return std::nullopt;
  }
  void set_limit(std::size_t limit) override {
    if (c_ && c_->generation == generation_) c_->body_limit = limit;
  }
  bool client_left() const override { return c_ && c_->generation == generation_ && peer_left(c_->stream.socket()); }

 private:
  std::shared_ptr<Connection> c_;
  std::uint64_t generation_;
};

template <class Body>
void copy_headers(http::response<Body>& out, const Response& res) {
  for (const auto& f : res.headers) out.insert(f.name, f.value);
}

asio::awaitable<beast::error_code> write_simple(Connection& c, Response res, unsigned version, bool keep_alive,
                                                bool head, std::chrono::milliseconds timeout) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  copy_headers(out, res);
  if (auto* bytes = std::get_if<std::string>(&res.body)) out.body() = std::move(*bytes);
  if (!res.headers.contains("content-length")) out.prepare_payload();
  out.keep_alive(keep_alive);
  http::response_serializer<http::string_body> sr(out);
  c.stream.expires_after(timeout);
  if (head) {
    auto [ec, n] = co_await http::async_write_header(c.stream, sr, kAwait);
    (void)n;
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(c.stream, sr, kAwait);
  (void)n;
  co_return ec;
}

asio::awaitable<beast::error_code> write_file(Connection& c, Response res, unsigned version, bool keep_alive, bool head,
                                              std::chrono::milliseconds timeout) {
  const auto& path = std::get<FileBody>(res.body).path;
  http::file_body::value_type file;
  beast::error_code ec;
  file.open(path.c_str(), beast::file_mode::scan, ec);
  if (ec) {
    log::warn(kTarget, "cannot open {} for a response: {}", path.string(), ec.message());
    co_return co_await write_simple(c, Response::json_error(404, "file not found"), version, keep_alive, head, timeout);
  }
  http::response<http::file_body> out{static_cast<http::status>(res.status), version};
  copy_headers(out, res);
  out.body() = std::move(file);
  out.prepare_payload();
  out.keep_alive(keep_alive);
  http::response_serializer<http::file_body> sr(out);
  c.stream.expires_after(timeout);
  if (head) {
    auto [wec, n] = co_await http::async_write_header(c.stream, sr, kAwait);
    (void)n;
    co_return wec;
  }
  auto [wec, n] = co_await http::async_write(c.stream, sr, kAwait);
  (void)n;
  co_return wec;
}

// The client closed its side (or the socket failed). Looks without reading or waiting.
bool peer_left(tcp::socket& socket) {
  pollfd p{.fd = socket.native_handle(), .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

asio::awaitable<beast::error_code> write_stream(Connection& c, Response res, unsigned version, bool keep_alive,
                                                bool head, std::chrono::milliseconds timeout) {
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  copy_headers(out, res);
  out.keep_alive(keep_alive);
  if (version >= 11) out.chunked(true);
  http::response_serializer<http::empty_body> sr(out);
  c.stream.expires_after(timeout);
  auto [ec, n] = co_await http::async_write_header(c.stream, sr, kAwait);
  (void)n;
  if (ec || head) co_return ec;
  auto& producer = std::get<StreamBody>(res.body).next;
  for (;;) {
    // (No co_await inside ?: — GCC 12 mishandles the temporaries there.)
    std::optional<std::string> piece;
    if (producer) piece = co_await producer();
    c.stream.expires_after(timeout);
    if (!piece) {
      if (version < 11) co_return beast::error_code{};
      auto [e2, n2] = co_await asio::async_write(c.stream, http::make_chunk_last(), kAwait);
      (void)n2;
      co_return e2;
    }
    if (piece->empty()) {
      // A producer with nothing to send yet: a client that left ends the stream here, so the
      // producer (and whatever it waits on) is let go without waiting for its next piece.
      if (peer_left(c.stream.socket())) co_return asio::error::connection_reset;
      continue;
    }
    if (version >= 11) {
      auto [e2, n2] = co_await asio::async_write(c.stream, http::make_chunk(asio::buffer(*piece)), kAwait);
      (void)n2;
      if (e2) co_return e2;
    } else {
      auto [e2, n2] = co_await asio::async_write(c.stream, asio::buffer(*piece), kAwait);
      (void)n2;
      if (e2) co_return e2;
    }
  }
}

// Reads and drops what is left of an unread body, up to the route's limit. False: the connection
// cannot be reused (too much left, or the body failed).
asio::awaitable<bool> drain_body(Connection& c) {
  if (c.parser->is_done()) co_return true;
  if (c.body_failed) co_return false;
  if (c.continue_pending && !c.continue_sent) co_return false;  // the client waits for our word
  if (auto cl = c.parser->content_length(); cl && *cl > c.body_limit) co_return false;
  while (!c.parser->is_done()) {
    auto piece = co_await c.read_piece(kBodyChunkSize);
    if (!piece) co_return false;
    if (!*piece) break;
    if (c.body_bytes > c.body_limit) co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_upgrade(Connection& c, WebSocketUpgrade upgrade, const std::atomic<bool>& stopping) {
  c.upgraded = true;
  c.stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(c.stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // One frame per message: a server frame is not masked, and 4 KiB fragments cost a write each.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(c.parser->get(), kAwait);
  if (ec) {
    log::debug(kTarget, "WebSocket handshake with {} failed: {}", c.peer.to_string(), ec.message());
    co_return;  // the task is destroyed with `upgrade`
  }
  auto impl = std::make_shared<WebSocket::Impl>(std::move(ws), c.strand, c.peer);
  c.websocket = impl;
  // stop() ran during the handshake: the stream ends before it starts.
  if (stopping.load()) shutdown_websocket(impl);
  UpgradeTask task = std::move(upgrade.task);
  if (!task) co_return;
  try {
    WebSocket socket(impl);  // named: g++ 12 may destroy a temporary inside co_await twice
    auto running = task(std::move(socket));
    co_await std::move(running);
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    try {
      throw;
    } catch (const std::exception& e) {
      log::error(kTarget, "WebSocket task for {} failed: {}", c.peer.to_string(), e.what());
    }
  }
  task = nullptr;
  if (impl->ws.is_open()) {
    beast::error_code ignored;
    impl->ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    impl->ws.next_layer().socket().close(ignored);
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<HttpServer::Shared> sh, std::shared_ptr<Connection> c) {
  const ServerConfig& cfg = sh->config;
  c->io_timeout = cfg.io_timeout;
  bool unread_input = false;  // closing with request bytes still unread
  for (;;) {
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(cfg.header_limit));
    c->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The header is parsed straight from the buffer; the socket is read only when it holds too
    // little. Waiting for the first byte is the idle state, when stop() may close the connection.
    beast::error_code hec;
    bool started = c->buffer.size() > 0;
    bool quiet_close = false;
    std::chrono::steady_clock::time_point header_deadline{};
    if (started) header_deadline = std::chrono::steady_clock::now() + cfg.header_timeout;
    for (;;) {
      if (c->buffer.size() > 0) {
        std::size_t used = c->parser->put(c->buffer.data(), hec);
        c->buffer.consume(used);
        if (hec == http::error::need_more) hec = {};
        if (hec || c->parser->is_header_done()) break;
      }
      if (!started) {
        c->idle = true;
        if (sh->stopping.load()) {
          quiet_close = true;
          break;
        }
        c->stream.expires_after(cfg.idle_timeout);
      } else {
        c->stream.expires_at(header_deadline);
      }
      auto [ec, n] = co_await c->stream.async_read_some(c->buffer.prepare(8192), kAwait);
      c->idle = false;
      if (ec) {
        quiet_close = true;  // closed, timed out or stopped: nothing to answer
        break;
      }
      c->buffer.commit(n);
      if (!started) {
        started = true;
        header_deadline = std::chrono::steady_clock::now() + cfg.header_timeout;
      }
    }
    if (quiet_close) break;
    if (hec) {
      if (hec == http::error::header_limit) {
        co_await write_simple(*c, Response::json_error(431, "request header fields too large"), 11, false, false,
                              cfg.io_timeout);
      } else {
        co_await write_simple(*c, bad_request(hec.message()), 11, false, false, cfg.io_timeout);
      }
      unread_input = true;
      break;
    }

    auto& msg = c->parser->get();
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;
    bool keep_alive = msg.keep_alive();

    Request req;
    req.method_text = std::string(msg.method_string());
    req.method = parse_method(req.method_text);
    req.version = version;
    req.target = std::string(msg.target());
    if (!split_target(req.target, req.path, req.query)) {
      co_await write_simple(*c, bad_request("request target is not in origin or absolute form"), version, false, false,
                            cfg.io_timeout);
      unread_input = true;
      break;
    }
    for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    req.peer = c->peer;
    req.local = c->local;

    ++c->generation;
    c->continue_pending = version >= 11 && iequals(msg[http::field::expect], "100-continue");
    c->continue_sent = false;
    c->body_failed = false;
    c->protocol_error.reset();
    c->body_bytes = 0;
    c->body_limit = kDefaultBodyLimit;
    req.set_body(std::make_unique<ConnectionBody>(c, c->generation));

    Response res;
    try {
      res = co_await sh->router->handle(std::move(req));
    } catch (...) {
      if (runtime::is_cancellation(std::current_exception())) throw;
      try {
        throw;
      } catch (const std::exception& e) {
        log::error(kTarget, "handler failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "handler failed with an unknown error");
      }
      res = Response::json_error(500, "internal server error");
      keep_alive = false;
    }

    if (!co_await drain_body(*c)) {
      keep_alive = false;
      unread_input = true;
    }
    ++c->generation;  // a body source kept past its request reads nothing more
    if (c->protocol_error) {
      res = bad_request(*c->protocol_error);
      keep_alive = false;
    }
    if (sh->stopping.load()) keep_alive = false;

    if (res.is_upgrade()) {
      auto refusal = websocket_refusal(msg.base());
      if (!refusal) {
        co_await run_upgrade(*c, std::move(std::get<WebSocketUpgrade>(res.body)), sh->stopping);
        break;
      }
      log::debug(kTarget, "refused WebSocket upgrade from {}: {}", c->peer.to_string(), *refusal);
      res.body = std::string{};  // destroys the connection task and what it holds
      Response refused = Response::json_error(400, fmt::format("invalid WebSocket upgrade: {}", *refusal));
      if (msg[http::field::sec_websocket_version] != "13") refused.headers.add("sec-websocket-version", "13");
      res = std::move(refused);
      keep_alive = false;  // the client was ready to switch protocols: start afresh
    }

    beast::error_code wec;
    if (std::holds_alternative<FileBody>(res.body))
      wec = co_await write_file(*c, std::move(res), version, keep_alive, head, cfg.io_timeout);
    else if (std::holds_alternative<StreamBody>(res.body))
      wec = co_await write_stream(*c, std::move(res), version, keep_alive, head, cfg.io_timeout);
    else
      wec = co_await write_simple(*c, std::move(res), version, keep_alive, head, cfg.io_timeout);
    if (wec || !keep_alive) break;
  }
  if (!c->upgraded) {
    beast::error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (unread_input) {
      // Closing with unread bytes would reset the connection and could destroy the response
      // before the client reads it: read and drop what still comes, for a short while.
      c->stream.expires_after(std::chrono::seconds(2));
      std::array<char, 16384> sink{};
      std::size_t dropped = 0;
      while (dropped < 64 * 1024 * 1024) {
        auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(sink), kAwait);
        if (ec) break;
        dropped += n;
      }
    }
    c->stream.close();
  }
}

}  // namespace

asio::awaitable<void> HttpServer::Shared::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    asio::any_io_executor conn_strand = asio::make_strand(executor);
    auto [ec, socket] = co_await acceptor.async_accept(conn_strand, kAwait);
    if (ec) {
      if (stopping.load() || ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      log::warn(kTarget, "accept failed: {}", ec.message());
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket), conn_strand);
    c->peer = to_address(c->stream.socket().remote_endpoint(ignored));
    c->local = to_address(c->stream.socket().local_endpoint(ignored));
    {
      std::lock_guard lk(mutex);
      c->id = next_id++;
      connections.emplace(c->id, c);
    }
    asio::co_spawn(conn_strand, run_connection(self, c), [self, c](std::exception_ptr e) {
      if (e && !runtime::is_cancellation(e)) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          log::error(kTarget, "connection from {} failed: {}", c->peer.to_string(), ex.what());
        } catch (...) {
        }
      }
      std::lock_guard lk(self->mutex);
      self->connections.erase(c->id);
    });
  }
}

HttpServer::HttpServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::unique_ptr<HttpServer>, ServerError> HttpServer::bind(const asio::any_io_executor& executor,
                                                                         ServerConfig config, Router router) {
  const std::string where = SocketAddress{config.address, config.port}.to_string();
  beast::error_code ec;
  auto address = asio::ip::make_address(config.address, ec);
  if (ec)
    return std::unexpected(ServerError::make(ServerErrorKind::bind, where,
                                             fmt::format("could not resolve {}: {}", config.address, ec.message())));
  auto sh = std::make_shared<Shared>(executor, std::move(config), std::move(router));
  tcp::endpoint ep(address, sh->config.port);
  auto fail = [&](std::string_view step) {
    return std::unexpected(
        ServerError::make(ServerErrorKind::bind, where, fmt::format("could not {} {}: {}", step, where, ec.message())));
  };
  sh->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("open");
  sh->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("configure");
  sh->acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  sh->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on");
  sh->local = to_address(sh->acceptor.local_endpoint(ec));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(sh)));
}

SocketAddress HttpServer::local_address() const { return shared_->local; }

asio::awaitable<void> HttpServer::serve() {
  auto sh = shared_;
  if (sh->stopping.load()) co_return;
  co_await asio::co_spawn(sh->accept_strand, sh->accept_loop(), asio::use_awaitable);
}

void HttpServer::stop() {
  auto sh = shared_;
  if (sh->stopping.exchange(true)) return;
  asio::post(sh->accept_strand, [sh] {
    beast::error_code ignored;
    sh->acceptor.close(ignored);
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lk(sh->mutex);
    for (auto& [id, weak] : sh->connections)
      if (auto c = weak.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open)
    asio::post(c->strand, [c] {
      if (c->upgraded) {
        // Open streams would outlive the server (and hold up the shutdown after it): end them,
        // without a close frame, so their tasks see the end of the stream.
        if (auto ws = c->websocket.lock()) shutdown_websocket(ws);
      } else if (c->idle) {
        beast::error_code ignored;
        c->stream.socket().close(ignored);
      }
    });
}

std::size_t HttpServer::open_connections() const {
  std::lock_guard lk(shared_->mutex);
  return shared_->connections.size();
}

}  // namespace vistrel::engine::server
