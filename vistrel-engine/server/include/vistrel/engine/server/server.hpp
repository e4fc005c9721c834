#pragma once
// The HTTP/1.1 server: one coroutine per connection on the runtime's threads, keep-alive,
// "Expect: 100-continue" (answered when the handler first reads the body), HEAD, idle and header
// time-outs, WebSocket upgrades. Beast stays inside the implementation.
//
//   auto server = HttpServer::bind(rt.executor(), {.address = "127.0.0.1", .port = 0}, std::move(router));
//   if (!server) ...;
//   co_await (*server)->serve();   // until stop() (or the task is cancelled)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/error.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/engine/server/router.hpp"

namespace vistrel::engine::server {

struct ServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 3030;  // 0: any free port
  // Waiting for the first byte of a request on an open connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // One read or write of a body, or of a response.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  std::size_t header_limit = 64 * 1024;  // larger headers get 431
};

// Destroy the server before the runtime whose executor it was bound to.
class HttpServer {
 public:
  // Opens the listening socket. Errors: bind ("could not bind 127.0.0.1:3030: Address in use").
  static std::expected<std::unique_ptr<HttpServer>, ServerError> bind(const boost::asio::any_io_executor& executor,
                                                                      ServerConfig config, Router router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address (the real port when 0 was asked for).
  SocketAddress local_address() const;
  // Accepts connections until stop(); each connection runs as its own task. Returns once the
  // listener is closed.
  boost::asio::awaitable<void> serve();
  // Closes the listener and the idle connections, and shuts down upgraded (WebSocket) ones, whose
  // tasks then see the end of their stream; requests in progress finish and their connections
  // close after the response. Thread-safe, idempotent.
  void stop();
  // Connections currently open (WebSocket connections included).
  std::size_t open_connections() const;

  struct Shared;

 private:
  explicit HttpServer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace vistrel::engine::server
