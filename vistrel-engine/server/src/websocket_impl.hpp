#pragma once
// The Beast side of WebSocket (shared by the server and the WebSocket methods).
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::engine::server {

struct WebSocket::Impl {
  Impl(boost::beast::websocket::stream<boost::beast::tcp_stream> s, boost::asio::any_io_executor ex, SocketAddress p)
      : ws(std::move(s)), strand(std::move(ex)), peer(std::move(p)) {}

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws;
  // The connection's strand: every operation on `ws` runs there, whichever task asks.
  boost::asio::any_io_executor strand;
  SocketAddress peer;
  std::size_t read_limit = 16 * 1024 * 1024;
  runtime::Semaphore write_lock{1};  // one write in flight at a time
};

// Shuts the socket down on its strand (no close frame); pending operations fail.
void shutdown_websocket(const std::shared_ptr<WebSocket::Impl>& impl);

}  // namespace vistrel::engine::server
