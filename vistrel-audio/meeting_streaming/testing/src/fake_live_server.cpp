#include "vistrel/audio/meeting_streaming/testing/fake_live_server.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace vistrel::audio::meeting_streaming::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct FakeLiveServer::State {
  FakeLiveOptions options;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<ssl::context> tls;
  mutable std::mutex mu;
  std::vector<std::shared_ptr<FakeConnection>> conns;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};

  void wait_stopped() {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  template <class Stream>
  void serve(Stream& stream, std::shared_ptr<FakeConnection> conn) {
    beast::error_code ec;
    if (options.stall_before_handshake) return wait_stopped();
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu);
      conn->target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        conn->headers[name] = std::string(f.value());
      }
    }
    if (options.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(options.refuse_status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"err_code":"INVALID_AUTH"})";
      res.prepare_payload();
      http::write(stream, res, ec);
      return;
    }
    websocket::stream<Stream&> ws(stream);
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept(req, ec);
    if (ec) return;
    if (options.stall_after_handshake) return wait_stopped();
    for (;;) {
      beast::flat_buffer mbuf;
      ws.read(mbuf, ec);
      if (ec) {
        std::lock_guard lk(mu);
        if (ec == websocket::error::closed) conn->close_frame_seen = true;
        conn->ended = true;
        return;
      }
      FakeMessage m{ws.got_text(), beast::buffers_to_string(mbuf.data())};
      std::vector<std::string> replies;
      FakeConnection snapshot;
      {
        std::lock_guard lk(mu);
        conn->messages.push_back(m);
        snapshot = *conn;
      }
      if (options.reply) replies = options.reply(m, snapshot);
      for (const auto& r : replies) {
        ws.text(true);
        ws.write(asio::buffer(r), ec);
        if (ec) return;
      }
      if (m.text && m.data.find("CloseStream") != std::string::npos && options.never_close) return wait_stopped();
    }
  }
};

FakeLiveServer::FakeLiveServer(FakeLiveOptions options) : st_(std::make_shared<State>()) {
  st_->options = std::move(options);
  if (!st_->options.cert_file.empty()) {
    st_->tls.emplace(ssl::context::tls_server);
    st_->tls->use_certificate_chain_file(st_->options.cert_file);
    st_->tls->use_private_key_file(st_->options.key_file, ssl::context::pem);
  }
  st_->acceptor.emplace(st_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), st_->options.port));
  port_ = st_->acceptor->local_endpoint().port();
  acceptor_ = std::thread([st = st_] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(st->io);
      beast::error_code ec;
      st->acceptor->accept(*socket, ec);
      if (ec || st->stopping.load()) return;
      auto conn = std::make_shared<FakeConnection>();
      std::lock_guard lk(st->mu);
      st->conns.push_back(conn);
      st->sockets.push_back(socket);
      st->workers.emplace_back([st, socket, conn] {
        try {
          if (st->tls) {
            beast::ssl_stream<tcp::socket&> tls(*socket, *st->tls);
            beast::error_code hec;
            tls.handshake(ssl::stream_base::server, hec);
            if (!hec) st->serve(tls, conn);
          } else {
            st->serve(*socket, conn);
          }
        } catch (const std::exception&) {
        }
        std::lock_guard lk2(st->mu);
        conn->ended = true;
      });
    }
  });
}

FakeLiveServer::~FakeLiveServer() { stop(); }

void FakeLiveServer::stop() {
  if (st_->stopping.exchange(true)) return;
  beast::error_code ec;
  st_->acceptor->close(ec);
  {
    // Wake the accept call: a connection to ourselves.
    tcp::socket poke(st_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(st_->mu);
    for (auto& s : st_->sockets) {
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    workers = std::move(st_->workers);
  }
  for (auto& w : workers)
    if (w.joinable()) w.join();
  std::lock_guard lk(st_->mu);
  for (auto& s : st_->sockets) s->close(ec);
  st_->sockets.clear();
}

std::vector<FakeConnection> FakeLiveServer::connections() const {
  std::lock_guard lk(st_->mu);
  std::vector<FakeConnection> out;
  for (const auto& c : st_->conns) out.push_back(*c);
  return out;
}

std::size_t FakeLiveServer::connection_count() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

std::vector<std::string> FakeLiveServer::texts(std::size_t i) const {
  std::vector<std::string> out;
  auto cs = connections();
  if (i >= cs.size()) return out;
  for (const auto& m : cs[i].messages)
    if (m.text) out.push_back(m.data);
  return out;
}

std::string FakeLiveServer::binary(std::size_t i) const {
  std::string out;
  auto cs = connections();
  if (i >= cs.size()) return out;
  for (const auto& m : cs[i].messages)
    if (!m.text) out += m.data;
  return out;
}

std::string results_json(std::string_view transcript, double start, bool is_final, bool speech_final,
                         std::vector<int> speakers, std::vector<int> channel_index) {
  nlohmann::json words = nlohmann::json::array();
  for (int s : speakers) words.push_back({{"word", "w"}, {"speaker", s}});
  nlohmann::json j = {{"type", "Results"},
                      {"channel_index", channel_index},
                      {"start", start},
                      {"is_final", is_final},
                      {"speech_final", speech_final},
                      {"channel", {{"alternatives", {{{"transcript", transcript}, {"words", words}}}}}}};
  return j.dump();
}

}  // namespace vistrel::audio::meeting_streaming::testing
