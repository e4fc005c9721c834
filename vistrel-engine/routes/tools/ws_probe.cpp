// A small WebSocket client for trying the streams by hand: prints each text message on a line.
//
//   ws-probe ws://127.0.0.1:3030/ws/metrics --count 3
//   ws-probe ws://127.0.0.1:3030/stream/frames --send '{"start_time":"2h ago","end_time":"now"}' --count 2
//
// Exit 0 once --count messages arrived; 1 when the stream ended first, the time ran out or the
// connection failed.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "vistrel_engine::ws_probe";

struct Url {
  std::string host;
  std::string port = "80";
  std::string target = "/";
};

bool parse_url(std::string_view url, Url& out) {
  if (!url.starts_with("ws://")) return false;
  url.remove_prefix(5);
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) out.target = std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  return !out.host.empty() && !out.port.empty();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Connects to a WebSocket stream and prints its text messages, one a line"};
  std::string url_text;
  std::vector<std::string> sends;
  std::size_t count = 1;
  std::string token;
  double timeout_secs = 10;
  app.add_option("URL", url_text, "ws://host:port/path")->required();
  app.add_option("--send", sends, "a text message to send once connected (repeatable)");
  app.add_option("--count", count, "messages to wait for")->check(CLI::NonNegativeNumber);
  app.add_option("--token", token, "API key, sent as a bearer token");
  app.add_option("--timeout", timeout_secs, "seconds to wait in all")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  Url url;
  if (!parse_url(url_text, url)) {
    fmt::print(stderr, "Error: not a ws:// URL: {}\n", url_text);
    return 1;
  }
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  std::size_t received = 0;
  bool failed = false;
  beast::flat_buffer buffer;
  asio::steady_timer deadline(io);
  deadline.expires_after(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_secs)));
  deadline.async_wait([&](const beast::error_code& ec) {
    if (ec) return;
    fmt::print(stderr, "Error: timed out after {} messages\n", received);
    failed = true;
    beast::get_lowest_layer(ws).close();
  });

  std::function<void()> read_next = [&] {
    if (received >= count) {
      deadline.cancel();
      beast::get_lowest_layer(ws).close();
      return;
    }
    buffer.clear();
    ws.async_read(buffer, [&](const beast::error_code& ec, std::size_t) {
      if (ec) {
        if (!failed) fmt::print(stderr, "Error: the stream ended after {} messages: {}\n", received, ec.message());
        failed = true;
        deadline.cancel();
        return;
      }
      if (ws.got_text()) {
        fmt::print("{}\n", beast::buffers_to_string(buffer.data()));
        std::fflush(stdout);
        ++received;
      }
      read_next();
    });
  };

  try {
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(url.host, url.port);
    beast::get_lowest_layer(ws).connect(endpoints);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    ws.handshake(url.host + ":" + url.port, url.target);
    vistrel::log::debug(kTarget, "connected to {}", url_text);
    for (const auto& s : sends) ws.write(asio::buffer(s));
  } catch (const std::exception& e) {
    fmt::print(stderr, "Error: {}\n", e.what());
    return 1;
  }
  read_next();
  io.run();
  vistrel::log::debug(kTarget, "closed after {} messages", received);
  return !failed && received >= count ? 0 : 1;
}
