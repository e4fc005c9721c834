#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "websocket_impl.hpp"

namespace vistrel::engine::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using Impl = WebSocket::Impl;

WsError to_ws_error(const beast::error_code& ec, const Impl& impl) {
  if (ec == websocket::error::closed)
    return WsError{WsErrorKind::closed, {}, "closed", static_cast<std::uint16_t>(impl.ws.reason().code)};
  if (ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset)
    return WsError{WsErrorKind::closed, {}, ec.message(), 0};
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return WsError{WsErrorKind::too_large, {}, ec.message(), 0};
  return WsError{WsErrorKind::io, {}, ec.message(), 0};
}

asio::awaitable<std::expected<WsMessage, WsError>> do_read(std::shared_ptr<Impl> impl) {
  impl->ws.read_message_max(impl->read_limit);
  beast::flat_buffer buf;
  auto [ec, n] = co_await impl->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(to_ws_error(ec, *impl));
  WsMessage m;
  m.kind = impl->ws.got_text() ? WsMessageKind::text : WsMessageKind::binary;
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

asio::awaitable<std::expected<void, WsError>> do_write(std::shared_ptr<Impl> impl, std::string data, bool text) {
  impl->ws.text(text);
  auto [ec, n] = co_await impl->ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::unexpected(to_ws_error(ec, *impl));
  co_return std::expected<void, WsError>{};
}

asio::awaitable<std::expected<void, WsError>> do_close(std::shared_ptr<Impl> impl, std::uint16_t code,
                                                       std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  auto [ec] = co_await impl->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(to_ws_error(ec, *impl));
  co_return std::expected<void, WsError>{};
}

asio::awaitable<std::expected<void, WsError>> do_ping(std::shared_ptr<Impl> impl) {
  auto [ec] = co_await impl->ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(to_ws_error(ec, *impl));
  co_return std::expected<void, WsError>{};
}

asio::awaitable<std::expected<void, WsError>> ping_on(std::shared_ptr<Impl> impl) {
  if (!impl) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "moved-from WebSocket", 0});
  auto permit = co_await impl->write_lock.acquire();
  if (!permit) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "closed", 0});
  auto ex = impl->strand;
  const auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await do_ping(impl);
  co_return co_await asio::co_spawn(ex, do_ping(impl), asio::use_awaitable);
}

// A caller already on the connection's strand (the task the server runs for the connection)
// awaits the operation itself: no second coroutine, no hand-offs through the scheduler around
// every message.
asio::awaitable<std::expected<WsMessage, WsError>> read_on(std::shared_ptr<Impl> impl) {
  if (!impl) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "moved-from WebSocket", 0});
  auto ex = impl->strand;
  const auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await do_read(std::move(impl));
  co_return co_await asio::co_spawn(ex, do_read(std::move(impl)), asio::use_awaitable);
}

asio::awaitable<std::expected<void, WsError>> write_on(std::shared_ptr<Impl> impl, std::string data, bool text) {
  if (!impl) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "moved-from WebSocket", 0});
  auto permit = co_await impl->write_lock.acquire();
  if (!permit) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "closed", 0});
  auto ex = impl->strand;
  const auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await do_write(impl, std::move(data), text);
  co_return co_await asio::co_spawn(ex, do_write(impl, std::move(data), text), asio::use_awaitable);
}

asio::awaitable<std::expected<void, WsError>> close_on(std::shared_ptr<Impl> impl, std::uint16_t code,
                                                       std::string reason) {
  if (!impl) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "moved-from WebSocket", 0});
  auto permit = co_await impl->write_lock.acquire();
  if (!permit) co_return std::unexpected(WsError{WsErrorKind::closed, {}, "closed", 0});
  auto ex = impl->strand;
  const auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await do_close(impl, code, std::move(reason));
  co_return co_await asio::co_spawn(ex, do_close(impl, code, std::move(reason)), asio::use_awaitable);
}

}  // namespace

void shutdown_websocket(const std::shared_ptr<WebSocket::Impl>& impl) {
  if (!impl) return;
  asio::post(impl->strand, [impl] {
    beast::error_code ignored;
    auto& socket = impl->ws.next_layer().socket();
    if (socket.is_open()) socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::expected<WsMessage, WsError>> WebSocket::read() { return read_on(impl_); }
asio::awaitable<std::expected<void, WsError>> WebSocket::send_text(std::string text) {
  return write_on(impl_, std::move(text), true);
}
asio::awaitable<std::expected<void, WsError>> WebSocket::send_binary(std::string bytes) {
  return write_on(impl_, std::move(bytes), false);
}
asio::awaitable<std::expected<void, WsError>> WebSocket::close(std::uint16_t code, std::string reason) {
  return close_on(impl_, code, std::move(reason));
}
void WebSocket::set_read_limit(std::size_t bytes) {
  if (impl_) impl_->read_limit = bytes;
}
const SocketAddress& WebSocket::peer() const {
  static const SocketAddress kNone;
  return impl_ ? impl_->peer : kNone;
}
void WebSocket::shutdown() { shutdown_websocket(impl_); }
std::pair<WebSocketReader, WebSocketWriter> WebSocket::split() && {
  auto impl = std::move(impl_);
  return {WebSocketReader(impl), WebSocketWriter(impl)};
}

asio::awaitable<std::expected<WsMessage, WsError>> WebSocketReader::read() { return read_on(impl_); }
void WebSocketReader::set_read_limit(std::size_t bytes) {
  if (impl_) impl_->read_limit = bytes;
}
void WebSocketReader::shutdown() { shutdown_websocket(impl_); }
asio::awaitable<std::expected<void, WsError>> WebSocketWriter::send_text(std::string text) {
  return write_on(impl_, std::move(text), true);
}
asio::awaitable<std::expected<void, WsError>> WebSocketWriter::send_binary(std::string bytes) {
  return write_on(impl_, std::move(bytes), false);
}
asio::awaitable<std::expected<void, WsError>> WebSocketWriter::close(std::uint16_t code, std::string reason) {
  return close_on(impl_, code, std::move(reason));
}
asio::awaitable<std::expected<void, WsError>> WebSocketWriter::ping() { return ping_on(impl_); }
void WebSocketWriter::shutdown() { shutdown_websocket(impl_); }

}  // namespace vistrel::engine::server
