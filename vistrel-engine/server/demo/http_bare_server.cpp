// The benchmark's yardstick: a bare Beast server of ours (coroutine per connection, keep-alive)
// answering every request with the same small JSON body, on the same runtime threads.
#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rt = vistrel::runtime;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(std::chrono::seconds(75));
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kAwait);
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() = R"({"frame_status":"ok","status":"healthy"})";
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, kAwait);
    if (wec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> listen(asio::any_io_executor ex, tcp::endpoint ep) {
  tcp::acceptor acceptor(ex, ep);
  std::printf("Server listening on %s:%u\n", ep.address().to_string().c_str(), acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(ex);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kAwait);
    if (ec) break;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(strand, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Bare Beast server for the HTTP benchmark"};
  std::uint16_t port = 3031;
  std::size_t threads = 0;
  app.add_option("--port", port, "Port");
  app.add_option("--threads", threads, "Runtime worker threads (0: one per core)");
  CLI11_PARSE(app, argc, argv);
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = threads});
  if (!runtime) return 1;
  (*runtime)->handle_signals({SIGINT, SIGTERM});
  auto ex = (*runtime)->executor();
  auto r = (*runtime)->block_on([&]() -> asio::awaitable<void> {
    auto listener = rt::spawn("bare-accept", listen(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)));
    co_await rt::wait_for_shutdown();
    listener.abort();
    (void)co_await listener.join();
  }());
  return r ? 0 : 1;
}
