#include "vistrel/engine/server/http.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::server {

namespace {

constexpr std::array<std::pair<Method, std::string_view>, 9> kMethodNames{{
    {Method::get, "GET"},
    {Method::head, "HEAD"},
    {Method::post, "POST"},
    {Method::put, "PUT"},
    {Method::patch, "PATCH"},
    {Method::delete_, "DELETE"},
    {Method::options, "OPTIONS"},
    {Method::trace, "TRACE"},
    {Method::connect, "CONNECT"},
}};

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next_chunk(std::size_t max) override {
    if (pos_ >= bytes_.size()) co_return std::optional<std::string>{};
    std::size_t n = std::min(max, bytes_.size() - pos_);
    std::string piece = bytes_.substr(pos_, n);
    pos_ += n;
    co_return std::optional<std::string>(std::move(piece));
  }
  std::optional<std::uint64_t> declared_length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

BodyError too_large() { return BodyError{BodyErrorKind::too_large, {}, "length limit exceeded"}; }

}  // namespace

std::string_view method_name(Method m) noexcept {
  for (const auto& [method, name] : kMethodNames)
    if (method == m) return name;
  return {};
}

Method parse_method(std::string_view text) noexcept {
  for (const auto& [method, name] : kMethodNames)
    if (name == text) return method;
  return Method::other;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// ---- Headers ----
void Headers::add(std::string name, std::string value) {
  // Room for a typical request or response at once: growing one field at a time costs an
  // allocation and a move of every field per step.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

// ---- SocketAddress ----
std::string SocketAddress::to_string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

bool SocketAddress::is_loopback() const {
  if (ip == "::1") return true;
  if (ip.starts_with("::ffff:")) return std::string_view(ip).substr(7).starts_with("127.");
  return ip.starts_with("127.");
}

std::unique_ptr<BodySource> memory_body(std::string bytes) { return std::make_unique<MemoryBody>(std::move(bytes)); }

// ---- Request ----
Request::Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Request Request::make(Method method, std::string_view target, std::string body) {
  Request r;
  r.method = method;
  r.method_text = std::string(method_name(method));
  r.target = std::string(target);
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.peer = SocketAddress{"127.0.0.1", 50000};
  r.local = SocketAddress{"127.0.0.1", 3030};
  if (!body.empty()) r.headers.add("content-length", std::to_string(body.size()));
  r.body_ = memory_body(std::move(body));
  return r;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

void Request::set_body_limit(std::size_t limit) {
  body_limit_ = limit;
  if (body_) body_->set_limit(limit);
}

void Request::set_body(std::unique_ptr<BodySource> source) {
  body_ = std::move(source);
  if (body_) body_->set_limit(body_limit_);
  body_read_ = 0;
  body_started_ = body_finished_ = body_failed_ = false;
}

std::optional<std::uint64_t> Request::declared_body_length() const {
  if (!body_) return 0;
  return body_->declared_length();
}

boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> Request::read_body_chunk() {
  if (body_failed_) co_return std::unexpected(BodyError{BodyErrorKind::not_readable, {}, "body already failed"});
  if (body_finished_ || !body_) {
    body_finished_ = true;
    co_return std::optional<std::string>{};
  }
  if (!body_started_) {
    body_started_ = true;
    if (auto declared = body_->declared_length(); declared && *declared > body_limit_) {
      body_failed_ = true;
      co_return std::unexpected(too_large());
    }
  }
  // Never ask for more than one byte past the limit: that byte alone proves the body too large.
  std::size_t room = body_read_ <= body_limit_ ? static_cast<std::size_t>(body_limit_ - body_read_) + 1 : 1;
  auto piece = co_await body_->next_chunk(std::min(kBodyChunkSize, room));
  if (!piece) {
    body_failed_ = true;
    co_return std::unexpected(std::move(piece.error()));
  }
  if (!*piece) {
    body_finished_ = true;
    co_return std::optional<std::string>{};
  }
  body_read_ += (*piece)->size();
  if (body_read_ > body_limit_) {
    body_failed_ = true;
    co_return std::unexpected(too_large());
  }
  co_return std::move(*piece);
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body() {
  std::string out;
  if (auto declared = declared_body_length(); declared && *declared <= body_limit_) out.reserve(*declared);
  for (;;) {
    VISTREL_CO_TRY(auto piece, co_await read_body_chunk());
    if (!piece) break;
    out += *piece;
  }
  co_return out;
}

bool Request::is_websocket_upgrade() const {
  if (method != Method::get) return false;
  auto up = headers.get("upgrade");
  return up && iequals(*up, "websocket");
}

bool Request::client_left() const { return body_ && body_->client_left(); }

// ---- Response ----
const std::string& Response::bytes() const {
  static const std::string kEmpty;
  if (const auto* s = std::get_if<std::string>(&body)) return *s;
  return kEmpty;
}

Response Response::empty(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::bytes_with(std::uint16_t status, std::string_view content_type, std::string bytes) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(content_type));
  r.body = std::move(bytes);
  return r;
}

Response Response::text(std::uint16_t status, std::string text) {
  return bytes_with(status, "text/plain; charset=utf-8", std::move(text));
}

Response Response::json(std::uint16_t status, std::string json_text) {
  return bytes_with(status, "application/json", std::move(json_text));
}

Response Response::json_error(std::uint16_t status, std::string_view message) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object().member("error", message).end_object();
  return json(status, std::move(out));
}

Response Response::file(std::filesystem::path path, std::string_view content_type) {
  Response r;
  r.headers.add("content-type", std::string(content_type));
  r.body = FileBody{std::move(path)};
  return r;
}

Response Response::stream(std::uint16_t status, std::string_view content_type, BodyProducer next) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::string(content_type));
  r.body = StreamBody{std::move(next)};
  return r;
}

Response Response::websocket(UpgradeTask task) {
  Response r;
  r.status = 101;
  r.body = WebSocketUpgrade{std::move(task)};
  return r;
}

}  // namespace vistrel::engine::server
