#include "vistrel/connect/testing/fake_upstream.hpp"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/core/json_parse.hpp"

#include "test_ca.hpp"

namespace vistrel::connect::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Route {
  std::string method;
  std::string path;
  std::vector<FakeReply> replies;
  std::size_t next = 0;
  FakeHandler handler;

  bool matches(const FakeRequest& r) const {
    if (method != "*" && method != r.method) return false;
    if (path.ends_with('*')) return r.path.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return path == r.path;
  }
};

std::string sse_text(const SseEvent& e) {
  std::string out;
  if (!e.id.empty()) out += "id: " + e.id + "\n";
  if (!e.event.empty()) out += "event: " + e.event + "\n";
  std::string_view data = e.data;
  while (true) {
    const auto nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += "\n";
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return out + "\n";
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

struct FakeUpstream::State {
  FakeUpstreamOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::unique_ptr<asio::ssl::context> tls;
  std::string ca_pem;
  std::filesystem::path ca_dir;
  std::filesystem::path ca_file;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  std::vector<Route> routes;
  std::set<std::string> released;
  std::map<std::string, std::size_t> waiting;
  std::vector<FakeRequest> log;
  std::set<int> open_fds;
  std::size_t accepted = 0;
  std::vector<std::thread> threads;
  std::thread accept_thread;

  // Waits out a reply's pause and gate; false when the fake is stopping or, with `fd` given,
  // when the client left meanwhile (its connection then ends at once, as a server's would).
  bool wait_for(std::chrono::milliseconds delay, const std::string& gate, int fd = -1) {
    std::unique_lock lock(mutex);
    const auto until = std::chrono::steady_clock::now() + delay;
    const auto slice = fd >= 0 ? std::chrono::milliseconds(20) : std::chrono::hours(24);
    auto gone = [&] { return fd >= 0 && client_left(fd); };
    while (!stopping && std::chrono::steady_clock::now() < until) {
      changed.wait_for(lock,
                       std::min<std::chrono::steady_clock::duration>(slice, until - std::chrono::steady_clock::now()));
      if (gone()) return false;
    }
    if (!gate.empty()) {
      ++waiting[gate];
      changed.notify_all();
      bool left = false;
      while (!stopping && !released.contains(gate)) {
        changed.wait_for(lock, slice);
        if ((left = gone())) break;
      }
      --waiting[gate];
      if (left) return false;
    }
    return !stopping;
  }

  static bool client_left(int fd) {
    pollfd p{.fd = fd, .events = POLLIN | POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  FakeReply pick(const FakeRequest& request) {
    FakeHandler handler;
    {
      std::lock_guard lock(mutex);
      Route* best = nullptr;
      for (auto& r : routes) {
        if (!r.matches(request)) continue;
        // An exact path beats a prefix; among prefixes the longest wins; else the first.
        if (!best || (best->path.ends_with('*') && (!r.path.ends_with('*') || r.path.size() > best->path.size()))) {
          best = &r;
        }
      }
      if (best && !best->handler && !best->replies.empty()) {
        const auto i = std::min(best->next, best->replies.size() - 1);
        ++best->next;
        return best->replies[i];
      }
      if (best) handler = best->handler;
    }
    if (handler) return handler(request);
    if (options.echo) return FakeReply{.body = echo_json(request)};
    nlohmann::ordered_json err = {{"error", "no scripted reply for " + request.method + " " + request.path}};
    return FakeReply{.status = 404, .body = err.dump()};
  }

  template <class Stream>
  void serve(Stream& stream, bool is_tls, const std::string& sni, int fd) {
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256ull * 1024 * 1024);
      beast::error_code ec;
      http::read_header(stream, buffer, parser, ec);
      if (ec) return;
      if (auto expect = parser.get()[http::field::expect]; beast::iequals(expect, "100-continue")) {
        static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::write(stream, asio::buffer(cont.data(), cont.size()), ec);
        if (ec) return;
      }
      http::read(stream, buffer, parser, ec);
      if (ec) return;
      const auto& req = parser.get();
      FakeRequest fr;
      fr.method = std::string(req.method_string());
      fr.target = std::string(req.target());
      const auto q = fr.target.find('?');
      fr.path = fr.target.substr(0, q);
      if (q != std::string::npos) fr.query = fr.target.substr(q + 1);
      for (const auto& f : req) fr.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      fr.body = req.body();
      fr.tls = is_tls;
      fr.sni = sni;
      const bool keep_alive = req.keep_alive();
      if (auto reply = control_reply(fr)) {
        if (!write_reply(stream, std::move(*reply), keep_alive)) return;
        continue;
      }
      {
        std::lock_guard lock(mutex);
        log.push_back(fr);
      }
      changed.notify_all();

      FakeReply reply = pick(fr);
      if (!wait_for(reply.delay, reply.hold, fd)) return;
      if (reply.drop) return;
      if (!reply.sse.empty()) {
        write_stream(stream, reply, fd);
        return;
      }
      if (!write_reply(stream, std::move(reply), keep_alive)) return;
    }
  }

  // False when the connection ends here.
  template <class Stream>
  bool write_reply(Stream& stream, FakeReply reply, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.body() = std::move(reply.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast::error_code ec;
    http::write(stream, res, ec);
    return !ec && keep_alive;
  }

  std::optional<FakeReply> control_reply(const FakeRequest& r) {
    if (!options.control || !r.path.starts_with("/_fake/")) return std::nullopt;
    constexpr std::string_view release_prefix = "/_fake/release/";
    if (r.method == "POST" && r.path.starts_with(release_prefix) && r.path.size() > release_prefix.size()) {
      {
        std::lock_guard lock(mutex);
        released.insert(r.path.substr(release_prefix.size()));
      }
      changed.notify_all();
      return FakeReply{.status = 204, .content_type = ""};
    }
    if (r.method == "GET" && r.path == "/_fake/requests") {
      std::string out = "[";
      std::lock_guard lock(mutex);
      for (std::size_t i = 0; i < log.size(); ++i) out += (i ? "," : "") + echo_json(log[i]);
      return FakeReply{.body = out + "]"};
    }
    return FakeReply{.status = 404, .body = R"({"error":"unknown control route"})"};
  }

  template <class Stream>
  void write_stream(Stream& stream, const FakeReply& reply, int fd) {
    std::string head = "HTTP/1.1 " + core::reason_phrase(reply.status) +
                       "\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                       "Transfer-Encoding: chunked\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    beast::error_code ec;
    asio::write(stream, asio::buffer(head), ec);
    for (const auto& e : reply.sse) {
      if (ec || !wait_for(e.delay, e.hold, fd)) return;
      asio::write(stream, asio::buffer(chunk(sse_text(e))), ec);
    }
    if (ec || !wait_for(std::chrono::milliseconds{0}, reply.hold_open, fd) || reply.cut) return;
    static constexpr std::string_view last = "0\r\n\r\n";
    asio::write(stream, asio::buffer(last.data(), last.size()), ec);
  }

  void connection(tcp::socket socket) {
    const int fd = socket.native_handle();
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      beast::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        serve(stream, true, name ? name : "", fd);
        // Say goodbye without waiting for the peer's answer.
        SSL_shutdown(stream.native_handle());
      }
      forget(fd);
      stream.next_layer().close(ec);
    } else {
      serve(socket, false, "", fd);
      forget(fd);
      beast::error_code ec;
      socket.close(ec);
    }
  }

  void forget(int fd) {
    {
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
    }
    changed.notify_all();
  }

  void accept_loop() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (ec) continue;
      open_fds.insert(socket.native_handle());
      ++accepted;
      changed.notify_all();
      threads.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
    }
  }
};

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string echo_json(const FakeRequest& request) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [k, v] : request.headers) {
    std::string name = k;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto& slot = headers[name];
    slot = slot.is_string() ? slot.get<std::string>() + ", " + v : v;
  }
  nlohmann::ordered_json out = {{"method", request.method},
                                {"path", request.path},
                                {"query", request.query},
                                {"headers", std::move(headers)},
                                {"body", request.body}};
  // Bodies that are not UTF-8 still echo (bytes replaced).
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

FakeUpstream::FakeUpstream(FakeUpstreamOptions options) : state_(std::make_shared<State>()) {
  auto& st = *state_;
  st.options = std::move(options);
  if (st.options.tls) {
    auto certs = make_test_certificates(st.options.hosts);
    if (!certs) throw std::runtime_error("fake upstream: " + certs.error());
    st.ca_pem = certs->ca_pem;
    static std::atomic<int> counter{0};
    st.ca_dir = std::filesystem::temp_directory_path() /
                ("fake-upstream-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(st.ca_dir);
    st.ca_file = st.ca_dir / "ca.pem";
    if (std::FILE* f = std::fopen(st.ca_file.c_str(), "wb")) {
      std::fwrite(st.ca_pem.data(), 1, st.ca_pem.size(), f);
      std::fclose(f);
    }
    st.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    st.tls->use_certificate_chain(asio::buffer(certs->leaf_pem));
    st.tls->use_private_key(asio::buffer(certs->leaf_key_pem), asio::ssl::context::pem);
  }
  beast::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), st.options.port);
  st.acceptor.open(at.protocol(), ec);
  if (!ec) st.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) st.acceptor.bind(at, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("fake upstream: cannot listen on 127.0.0.1:" + std::to_string(st.options.port) + ": " +
                             ec.message());
  }
  st.port = st.acceptor.local_endpoint().port();
  st.accept_thread = std::thread([s = state_] { s->accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
  auto& st = *state_;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(st.mutex);
    st.stopping = true;
    // shutdown() wakes the blocked accept and reads; the owning threads close the sockets.
    ::shutdown(st.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : st.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  st.changed.notify_all();
  if (st.accept_thread.joinable()) st.accept_thread.join();
  {
    std::lock_guard lock(st.mutex);
    threads.swap(st.threads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ec;
  st.acceptor.close(ec);
  if (!st.ca_dir.empty()) {
    std::error_code fs_ec;
    std::filesystem::remove_all(st.ca_dir, fs_ec);
  }
}

std::uint16_t FakeUpstream::port() const { return state_->port; }
bool FakeUpstream::tls() const { return state_->tls != nullptr; }

std::string FakeUpstream::url(std::string_view path) const {
  return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakeUpstream::script(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  for (auto& r : state_->routes) {
    if (r.method == method && r.path == path) {
      r.handler = nullptr;
      r.replies.push_back(std::move(reply));
      return;
    }
  }
  state_->routes.push_back(Route{std::move(method), std::move(path), {std::move(reply)}, 0, {}});
}

void FakeUpstream::handle(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(state_->mutex);
  for (auto& r : state_->routes) {
    if (r.method == method && r.path == path) {
      r.replies.clear();
      r.handler = std::move(handler);
      return;
    }
  }
  state_->routes.push_back(Route{std::move(method), std::move(path), {}, 0, std::move(handler)});
}

void FakeUpstream::clear_script() {
  std::lock_guard lock(state_->mutex);
  state_->routes.clear();
}

namespace {

using ordered = nlohmann::ordered_json;

std::optional<std::string> text_member(const ordered& o, const char* key, std::string& out, const std::string& where) {
  if (!o.contains(key)) return std::nullopt;
  if (!o[key].is_string()) return where + ": \"" + key + "\" must be a text";
  out = o[key].get<std::string>();
  return std::nullopt;
}

std::optional<std::string> delay_member(const ordered& o, std::chrono::milliseconds& out, const std::string& where) {
  if (!o.contains("delay_ms")) return std::nullopt;
  if (!o["delay_ms"].is_number_unsigned()) return where + ": \"delay_ms\" must be a non-negative integer";
  out = std::chrono::milliseconds(o["delay_ms"].get<std::uint64_t>());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FakeUpstream::load_script(std::string_view json_text) {
  auto parsed = core::parse_json(json_text);
  if (!parsed) return "script: " + parsed.error().to_string();
  const ordered* routes = &*parsed;
  if (parsed->is_object() && parsed->contains("routes")) routes = &(*parsed)["routes"];
  if (!routes->is_array()) return std::string("script: expected an array of routes or {\"routes\": [...]}");
  std::vector<std::tuple<std::string, std::string, FakeReply>> entries;
  for (std::size_t i = 0; i < routes->size(); ++i) {
    const auto& e = (*routes)[i];
    const std::string where = "script: routes[" + std::to_string(i) + "]";
    if (!e.is_object()) return where + ": expected an object";
    std::string method = "GET", path;
    FakeReply reply;
    for (auto err :
         {text_member(e, "method", method, where), text_member(e, "path", path, where),
          text_member(e, "body", reply.body, where), text_member(e, "content_type", reply.content_type, where),
          text_member(e, "hold", reply.hold, where), text_member(e, "hold_open", reply.hold_open, where),
          delay_member(e, reply.delay, where)}) {
      if (err) return err;
    }
    if (path.empty() || path.front() != '/') return where + ": \"path\" must be a text starting with \"/\"";
    if (e.contains("status")) {
      if (!e["status"].is_number_integer() || e["status"].get<int>() < 100 || e["status"].get<int>() > 999) {
        return where + ": \"status\" must be an integer from 100 to 999";
      }
      reply.status = e["status"].get<int>();
    }
    if (e.contains("json")) reply.body = e["json"].dump();
    for (auto [name, flag] : {std::pair{"drop", &reply.drop}, std::pair{"cut", &reply.cut}}) {
      if (!e.contains(name)) continue;
      if (!e[name].is_boolean()) return where + ": \"" + name + "\" must be true or false";
      *flag = e[name].get<bool>();
    }
    if (e.contains("headers")) {
      if (!e["headers"].is_object()) return where + ": \"headers\" must be an object";
      for (const auto& [k, v] : e["headers"].items()) {
        if (!v.is_string()) return where + ": header \"" + k + "\" must be a text";
        reply.headers.emplace_back(k, v.get<std::string>());
      }
    }
    if (e.contains("sse")) {
      if (!e["sse"].is_array()) return where + ": \"sse\" must be an array";
      for (std::size_t j = 0; j < e["sse"].size(); ++j) {
        const auto& ev = e["sse"][j];
        const std::string at = where + ".sse[" + std::to_string(j) + "]";
        if (!ev.is_object()) return at + ": expected an object";
        SseEvent event;
        for (auto err : {text_member(ev, "event", event.event, at), text_member(ev, "data", event.data, at),
                         text_member(ev, "id", event.id, at), text_member(ev, "hold", event.hold, at),
                         delay_member(ev, event.delay, at)}) {
          if (err) return err;
        }
        reply.sse.push_back(std::move(event));
      }
    }
    entries.emplace_back(std::move(method), std::move(path), std::move(reply));
  }
  // All or nothing: a bad entry adds none.
  for (auto& [method, path, reply] : entries) script(std::move(method), std::move(path), std::move(reply));
  return std::nullopt;
}

void FakeUpstream::release(const std::string& gate) {
  {
    std::lock_guard lock(state_->mutex);
    state_->released.insert(gate);
  }
  state_->changed.notify_all();
}

std::size_t FakeUpstream::waiting(const std::string& gate) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->waiting.find(gate);
  return it == state_->waiting.end() ? 0 : it->second;
}

bool FakeUpstream::wait_waiting(const std::string& gate, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    const auto it = state_->waiting.find(gate);
    return it != state_->waiting.end() && it->second >= n;
  });
}

std::vector<FakeRequest> FakeUpstream::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::size_t FakeUpstream::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& r : state_->log) n += (method == "*" || r.method == method) && r.path == path;
  return n;
}

std::size_t FakeUpstream::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FakeUpstream::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_fds.size();
}

bool FakeUpstream::wait_open_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->open_fds.size() == n; });
}

bool FakeUpstream::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->log.size() >= n; });
}

void FakeUpstream::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

const std::string& FakeUpstream::ca_pem() const { return state_->ca_pem; }
const std::filesystem::path& FakeUpstream::ca_file() const { return state_->ca_file; }

core::testing::HttpTestRouting FakeUpstream::routing(std::vector<std::string> hosts) const {
  if (hosts.empty()) hosts = state_->options.hosts;
  core::testing::HttpTestRouting out{.extra_ca_pem = state_->ca_pem};
  // Port 0: the rule holds whatever port the URL names.
  for (auto& h : hosts) out.connect_to.push_back({.host = std::move(h), .port = 0, .to_port = port()});
  return out;
}

std::shared_ptr<core::HttpClient> FakeUpstream::client(std::vector<std::string> hosts,
                                                       core::HttpClientOptions base) const {
  return core::testing::routed_client(routing(std::move(hosts)), std::move(base));
}

}  // namespace vistrel::connect::testing
