#pragma once
// The WebSocket client of the live streams (Beast, OpenSSL for wss). Every socket operation
// runs on the connection's strand; the bounded steps run on the runtime's clock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/meeting_streaming/error.hpp"

namespace vistrel::audio::meeting_streaming::detail {

// Declared constructors: g++ 12 destroys an aggregate temporary of a co_await expression twice.
struct WsTarget {
  WsTarget() = default;
  bool tls = false;
  std::string host;  // IPv6 literals without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
};

// `aborted`: this side closed the socket (a shut-down or an expired step), not the peer.
enum class WsReadKind { text, binary, closed, failed, aborted };
struct WsRead {
  WsRead() = default;
  WsReadKind kind = WsReadKind::closed;
  std::string data;  // the message, or the error text
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Both bounded by `limit` (the connection is closed when it passes).
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::string data, bool text,
                                                                        std::chrono::milliseconds limit) = 0;
  // A close frame without a status code.
  virtual boost::asio::awaitable<std::expected<void, std::string>> close(std::chrono::milliseconds limit) = 0;
  virtual boost::asio::awaitable<WsRead> read() = 0;
  // Closes the socket at once; pending operations fail.
  virtual void shut() = 0;
};

struct ConnectLimits {
  ConnectLimits() = default;
  std::chrono::milliseconds step{10'000};
  std::size_t max_message = 1 << 20;
};

// Resolve, TCP, TLS (wss) and the upgrade, each step bounded; the IPv4 retry after a route
// failure. The error text is the cause of "failed to connect ...".
boost::asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> connect_ws(WsTarget target,
                                                                                             ConnectLimits limits);

// Lower-cased text names a route failure ("no route to host", "hostunreachable",
// "network is unreachable").
bool is_route_failure(std::string_view error_text);

}  // namespace vistrel::audio::meeting_streaming::detail
