#pragma once
// The light request and response types every handler and layer works with. No Beast type
// appears here: handlers compile fast and run in tests without sockets.
//
//   Handler h = [](Request req) -> boost::asio::awaitable<Response> {
//     auto body = co_await req.read_body();          // whole body, up to the route's limit
//     if (!body) co_return Response::json_error(413, body.error().message);
//     co_return Response::json(200, R"({"ok":true})");
//   };
//
// Handlers are usually free coroutine functions or lambdas without captures; a lambda that
// captures must be kept alive by whoever awaits it (the router keeps its handlers for its life).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/error.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::server {

// ---- methods ----
enum class Method : std::uint8_t { get, head, post, put, patch, delete_, options, trace, connect, other };

// "GET", "HEAD", ...; "" for Method::other.
std::string_view method_name(Method m) noexcept;
// Exact (case-sensitive) standard names; anything else is Method::other.
Method parse_method(std::string_view text) noexcept;

// ---- headers ----
// Header fields in arrival order. Names compare case-insensitively; values are raw bytes.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };
  // Appends a field (a second one of the same name is kept).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;

// ---- addresses ----
struct SocketAddress {
  std::string ip;  // "127.0.0.1", "::1"
  std::uint16_t port = 0;
  // "127.0.0.1:3030", "[::1]:3030".
  std::string to_string() const;
  bool is_loopback() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// ---- typed extensions ----
namespace detail {
// One address per type; unlike typeid it also works for types that are only declared.
template <class T>
struct TypeKey {
  static constexpr char id = 0;
};
template <class T>
constexpr const void* type_key() noexcept {
  return &TypeKey<T>::id;
}
}  // namespace detail

// One value per type, shared: layers attach values (router state, the secret store, the calling
// pipe's permissions) and handlers take them by type.
class Extensions {
 public:
  template <class T>
  void insert(std::shared_ptr<T> value) {
    const void* key = detail::type_key<T>();
    for (auto& [k, v] : values_)
      if (k == key) {
        v = std::shared_ptr<void>(std::move(value));
        return;
      }
    values_.emplace_back(key, std::shared_ptr<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    const void* key = detail::type_key<T>();
    for (const auto& [k, v] : values_)
      if (k == key) return std::static_pointer_cast<T>(v);
    return nullptr;
  }
  template <class T>
  bool contains() const {
    return get<T>() != nullptr;
  }
  template <class T>
  void remove() {
    const void* key = detail::type_key<T>();
    std::erase_if(values_, [key](const auto& e) { return e.first == key; });
  }

 private:
  // A handful of values per request: a flat list beats a map.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> values_;
};

// ---- bodies ----
enum class BodyErrorKind : std::uint8_t {
  too_large,     // BodyTooLarge: more bytes than the route's limit
  not_readable,  // the transport failed, the framing was malformed, or the body is gone
};

std::string_view kind_name(BodyErrorKind kind) noexcept;

struct BodyError {
  BodyErrorKind kind = BodyErrorKind::not_readable;
  std::string context;  // what was being done, when a caller adds it
  std::string message;  // "length limit exceeded" for too_large; the transport's text otherwise
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<BodyError>);

// Where a request's body bytes come from: the connection, or a buffer in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `max` more bytes; nullopt at the end of the body.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(std::size_t max) = 0;
  // The declared length, when the request has one (Content-Length).
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The route's limit, told when the router has chosen the route (the server drains an unread
  // body up to it).
  virtual void set_limit(std::size_t) {}
  // True once the client has closed its side of the connection (looked at without reading).
  virtual bool client_left() const { return false; }
};

// A body held in memory (tests, in-process calls).
std::unique_ptr<BodySource> memory_body(std::string bytes);

inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
inline constexpr std::size_t kBodyChunkSize = 64 * 1024;

// The route a request was matched to (set by the router before any layer runs). The texts
// belong to the router and stay valid while it lives.
struct MatchedRoute {
  std::string_view pattern;  // "/frames/:frame_id" (with a nest prefix)
  std::string_view key;      // the handler key of the method served; empty for a 405
  bool fallback = false;
};

class Request {
 public:
  Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  // An in-process request: `target` is origin-form ("/search?q=x"); the peer is 127.0.0.1:50000
  // and the local address 127.0.0.1:3030 until the caller sets others.
  static Request make(Method method, std::string_view target, std::string body = {});

  Method method = Method::get;
  std::string method_text;           // as sent: "GET", "PURGE"
  std::string target;                // the raw request target
  std::string path;                  // the raw path: no decoding, no "//" or dot-segment cleanup
  std::optional<std::string> query;  // the raw query, without "?"
  unsigned version = 11;             // 10 or 11
  Headers headers;
  SocketAddress peer;
  SocketAddress local;
  // Path parameters by name, percent-decoded (valid UTF-8).
  std::vector<std::pair<std::string, std::string>> params;
  Extensions extensions;
  MatchedRoute route;

  std::optional<std::string_view> param(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const { return headers.get(name); }
  // Router state or any extension by type.
  template <class T>
  std::shared_ptr<T> state() const {
    return extensions.get<T>();
  }

  // Body, read on demand. The limit is the route's (2,097,152 bytes unless the route sets more).
  std::size_t body_limit() const { return body_limit_; }
  void set_body_limit(std::size_t limit);
  void set_body(std::unique_ptr<BodySource> source);
  // The whole body. Passing the limit gives BodyErrorKind::too_large (a declared length over the
  // limit fails before anything is read).
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body();
  // The next piece (at most kBodyChunkSize bytes); nullopt at the end.
  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_body_chunk();
  std::uint64_t body_bytes_read() const { return body_read_; }
  bool body_started() const { return body_started_; }
  bool body_finished() const { return body_finished_; }
  std::optional<std::uint64_t> declared_body_length() const;

  // True when the request asks for a WebSocket upgrade (GET with Upgrade: websocket).
  bool is_websocket_upgrade() const;
  // True once the client has gone (closed its side); for handlers that wait long before they
  // answer. Always false for in-process requests.
  bool client_left() const;

 private:
  std::unique_ptr<BodySource> body_;
  std::size_t body_limit_ = kDefaultBodyLimit;
  std::uint64_t body_read_ = 0;
  bool body_started_ = false;
  bool body_finished_ = false;
  bool body_failed_ = false;
};

// ---- WebSocket ----
enum class WsMessageKind : std::uint8_t { text, binary };
struct WsMessage {
  WsMessageKind kind = WsMessageKind::text;
  std::string data;
};

enum class WsErrorKind : std::uint8_t {
  closed,     // the peer closed (close frame or end of stream)
  too_large,  // a message over the read limit
  io,         // the connection failed
};
std::string_view kind_name(WsErrorKind kind) noexcept;

struct WsError {
  WsErrorKind kind = WsErrorKind::io;
  std::string context;  // what was being done, when a caller adds it
  std::string message;
  std::uint16_t close_code = 0;  // for closed: the peer's code, when it sent one
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<WsError>);

class WebSocketReader;
class WebSocketWriter;

// An accepted WebSocket connection. Reads and writes may run in different tasks through the two
// halves; at most one read and one write are in flight at a time (writes queue up).
class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept = default;
  ~WebSocket();

  boost::asio::awaitable<std::expected<WsMessage, WsError>> read();
  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  // Sends a close frame (1000 = normal).
  boost::asio::awaitable<std::expected<void, WsError>> close(std::uint16_t code = 1000, std::string reason = {});
  // Largest message read() accepts (default 16 MiB); a larger one fails with too_large.
  void set_read_limit(std::size_t bytes);
  const SocketAddress& peer() const;
  // Splits into a read half and a write half that can live in separate tasks.
  std::pair<WebSocketReader, WebSocketWriter> split() &&;
  // Shuts the connection down in both directions, without a close frame: a pending read or
  // write fails (closed), and so does every later one. Safe from any thread, idempotent.
  void shutdown();

 private:
  std::shared_ptr<Impl> impl_;
};

class WebSocketReader {
 public:
  explicit WebSocketReader(std::shared_ptr<WebSocket::Impl> impl) : impl_(std::move(impl)) {}
  boost::asio::awaitable<std::expected<WsMessage, WsError>> read();
  void set_read_limit(std::size_t bytes);
  void shutdown();

 private:
  std::shared_ptr<WebSocket::Impl> impl_;
};

class WebSocketWriter {
 public:
  explicit WebSocketWriter(std::shared_ptr<WebSocket::Impl> impl) : impl_(std::move(impl)) {}
  boost::asio::awaitable<std::expected<void, WsError>> send_text(std::string text);
  boost::asio::awaitable<std::expected<void, WsError>> send_binary(std::string bytes);
  boost::asio::awaitable<std::expected<void, WsError>> close(std::uint16_t code = 1000, std::string reason = {});
  // A ping with an empty payload.
  boost::asio::awaitable<std::expected<void, WsError>> ping();
  void shutdown();

 private:
  std::shared_ptr<WebSocket::Impl> impl_;
};

// ---- responses ----
struct FileBody {
  std::filesystem::path path;  // sent whole, with its Content-Length
};
// Produces the next piece of a streamed body; nullopt ends it. Sent chunked.
using BodyProducer = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
struct StreamBody {
  BodyProducer next;
};
// The connection task of an upgraded request. It owns what it captures (a slot guard): when the
// upgrade fails the task is destroyed unrun, and with it whatever it holds.
using UpgradeTask = std::move_only_function<boost::asio::awaitable<void>(WebSocket)>;
struct WebSocketUpgrade {
  UpgradeTask task;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::variant<std::string, FileBody, StreamBody, WebSocketUpgrade> body;

  // Body bytes (empty for the other body kinds).
  const std::string& bytes() const;
  bool is_upgrade() const { return std::holds_alternative<WebSocketUpgrade>(body); }

  static Response empty(std::uint16_t status);
  static Response bytes_with(std::uint16_t status, std::string_view content_type, std::string bytes);
  static Response text(std::uint16_t status, std::string text);       // text/plain; charset=utf-8
  static Response json(std::uint16_t status, std::string json_text);  // application/json
  // {"error": message}, written by the shared JSON writer.
  static Response json_error(std::uint16_t status, std::string_view message);
  static Response file(std::filesystem::path path, std::string_view content_type);
  static Response stream(std::uint16_t status, std::string_view content_type, BodyProducer next);
  static Response websocket(UpgradeTask task);
};

// ---- handlers and layers ----
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;
// Wraps a handler in another (middleware). Applied to a router, the last layer is outermost.
using Layer = std::function<Handler(Handler next)>;

// A layer that attaches `value` to every request's extensions.
template <class T>
Layer extension_layer(std::shared_ptr<T> value) {
  return [value](Handler next) -> Handler {
    return [value, next = std::move(next)](Request req) -> boost::asio::awaitable<Response> {
      req.extensions.insert(value);
      co_return co_await next(std::move(req));
    };
  };
}

}  // namespace vistrel::engine::server
