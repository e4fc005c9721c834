#include "vistrel/audio/testing/http_peer.hpp"

#include <cctype>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/audio/utils/ffmpeg.hpp"

namespace vistrel::audio::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `buf` holds at least `want` bytes; false on end of stream.
bool fill(int fd, std::string& buf, std::size_t want) {
  char tmp[16384];
  while (buf.size() < want) {
    const auto n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

bool read_until(int fd, std::string& buf, std::string_view marker, std::size_t from, std::size_t& at) {
  char tmp[16384];
  for (;;) {
    at = buf.find(marker, from);
    if (at != std::string::npos) return true;
    const auto n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

std::optional<RecordedRequest> read_request(int fd) {
  std::string buf;
  std::size_t end = 0;
  if (!read_until(fd, buf, "\r\n\r\n", 0, end)) return std::nullopt;
  RecordedRequest r;
  std::string_view head(buf.data(), end);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view h = head.substr(pos, next - pos);
    if (const auto colon = h.find(':'); colon != std::string_view::npos) {
      r.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
    }
    pos = next + 2;
  }
  std::string rest = buf.substr(end + 4);
  if (auto expect = r.header("Expect"); expect && iequals(*expect, "100-continue")) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  if (auto te = r.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
    std::size_t off = 0;
    for (;;) {
      std::size_t crlf = 0;
      if (!read_until(fd, rest, "\r\n", off, crlf)) return std::nullopt;
      const std::size_t size = std::stoul(rest.substr(off, crlf - off), nullptr, 16);
      off = crlf + 2;
      if (size == 0) break;
      if (!fill(fd, rest, off + size + 2)) return std::nullopt;
      r.body.append(rest, off, size);
      off += size + 2;
    }
  } else if (auto len = r.header("Content-Length")) {
    const std::size_t n = std::stoul(*len);
    if (!fill(fd, rest, n)) return std::nullopt;
    r.body = rest.substr(0, n);
  }
  return r;
}

std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  std::size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view item = trim(header.substr(pos, header.find(';', pos) - pos));
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || !iequals(trim(item.substr(0, eq)), key)) continue;
    std::string_view v = trim(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

double rms_of(const std::vector<float>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (float v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string http_reply(int status, std::string_view reason, std::string_view body, std::string_view content_type) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     reason, content_type, body.size(), body);
}

HttpPeer::HttpPeer(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(fmt::format("cannot listen on 127.0.0.1:{}", port));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
  {
    std::lock_guard lk(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : threads_) t.join();
}

std::string HttpPeer::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<RecordedRequest> HttpPeer::requests() const {
  std::lock_guard lk(mutex_);
  return requests_;
}

void HttpPeer::wait_stopped(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mutex_);
  stopped_.wait_for(lk, limit, [this] { return stop_.load(); });
}

void HttpPeer::serve() {
  while (!stop_) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard lk(mutex_);
    threads_.emplace_back([this, c] { handle(c); });
  }
}

void HttpPeer::handle(int fd) {
  if (auto request = read_request(fd)) {
    {
      std::lock_guard lk(mutex_);
      requests_.push_back(*request);
    }
    send_all(fd, handler_(*request));
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

std::optional<std::vector<FormField>> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  const std::string delim = "--" + *boundary;
  std::vector<FormField> out;
  std::size_t pos = body.find(delim);
  if (pos != 0) return std::nullopt;
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return out;
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    FormField f;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t hp = 0;
    while (hp <= head.size()) {
      auto next = head.find("\r\n", hp);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view h = head.substr(hp, next - hp);
      if (const auto colon = h.find(':'); colon != std::string_view::npos) {
        const auto name = trim(h.substr(0, colon));
        const auto value = trim(h.substr(colon + 1));
        if (iequals(name, "Content-Disposition")) {
          f.name = header_param(value, "name").value_or("");
          f.file_name = header_param(value, "filename");
        } else if (iequals(name, "Content-Type")) {
          f.content_type = std::string(value);
        }
      }
      hp = next + 2;
    }
    const std::size_t data_start = head_end + 4;
    const std::string end_marker = "\r\n" + delim;
    const auto data_end = body.find(end_marker, data_start);
    if (data_end == std::string_view::npos) return std::nullopt;
    f.data = std::string(body.substr(data_start, data_end - data_start));
    out.push_back(std::move(f));
    pos = data_end + 2;
  }
}

FakeSttServer::FakeSttServer(FakeSttOptions options)
    : options_(std::move(options)), peer_([this](const RecordedRequest& r) { return answer(r); }, options_.port) {}

std::string FakeSttServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<FakeSttUpload> FakeSttServer::uploads() const {
  std::lock_guard lk(mutex_);
  return uploads_;
}

std::string FakeSttServer::answer(const RecordedRequest& request) {
  if (request.method != "POST" || !request.target.starts_with("/v1/audio/transcriptions")) {
    return http_reply(404, "Not Found", R"({"error":{"message":"not found"}})");
  }
  auto fields = parse_multipart(request.header("Content-Type").value_or(""), request.body);
  const FormField* file = nullptr;
  if (fields) {
    for (const auto& f : *fields) {
      if (f.name == "file" && f.file_name) file = &f;
    }
  }
  if (!file) return http_reply(400, "Bad Request", R"({"error":{"message":"expected a multipart form with a file"}})");

  FakeSttUpload upload;
  upload.fields = *fields;
  // ffmpeg decides whether the upload is audio at all; the file goes beside the others of this
  // process, under a name of its own.
  static std::atomic<unsigned> counter{0};
  const auto dir = std::filesystem::temp_directory_path();
  const auto path = dir / fmt::format("fake-stt-{}-{}", ::getpid(), counter++);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(file->data.data(), static_cast<std::streamsize>(file->data.size()));
  }
  if (auto decoded = read_audio_file_16k(path); decoded && !decoded->samples.empty()) {
    upload.decoded = true;
    upload.seconds = static_cast<double>(decoded->samples.size()) / decoded->sample_rate;
    upload.rms = rms_of(decoded->samples);
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);

  const bool speech = upload.decoded && upload.rms > 0.001;
  const bool length_ok =
      !options_.expect_seconds || std::abs(upload.seconds - *options_.expect_seconds) <= options_.tolerance_seconds;
  upload.answered_text = speech && length_ok ? options_.sentence : std::string();
  const std::string body = nlohmann::json{{"text", upload.answered_text}}.dump();
  {
    std::lock_guard lk(mutex_);
    uploads_.push_back(std::move(upload));
  }
  return http_reply(200, "OK", body);
}

}  // namespace vistrel::audio::testing
