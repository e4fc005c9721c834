#pragma once
// Test peers of the network engines, on 127.0.0.1:<free port>: a small HTTP/1.1 server that
// reads whole requests (Content-Length or chunked bodies, "Expect: 100-continue" answered) and
// replies with the raw bytes its handler returns, a multipart/form-data reader, and the fake
// OpenAI-compatible speech server (also the `fake-stt-server` program).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vistrel::audio::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// A whole reply with a Content-Length.
std::string http_reply(int status, std::string_view reason, std::string_view body,
                       std::string_view content_type = "application/json");

class HttpPeer {
 public:
  // Returns the raw reply bytes; it may block in wait_stopped() to act as a stalled server.
  using Handler = std::function<std::string(const RecordedRequest&)>;

  // Binds 127.0.0.1:`port` (0: a free one). A bind failure throws std::runtime_error.
  explicit HttpPeer(Handler handler, std::uint16_t port = 0);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::vector<RecordedRequest> requests() const;
  // Blocks until the peer is being destroyed or `limit` passed.
  void wait_stopped(std::chrono::milliseconds limit) const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable stopped_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

struct FormField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order; nullopt when the Content-Type has no
// boundary or the body does not follow it.
std::optional<std::vector<FormField>> parse_multipart(std::string_view content_type, std::string_view body);

struct FakeSttOptions {
  std::string sentence;
  std::uint16_t port = 0;
  // When set, only an upload that decodes to this length (within the tolerance) is answered
  // with the sentence.
  std::optional<double> expect_seconds;
  double tolerance_seconds = 0.25;
};

// What the fake speech server made of one upload.
struct FakeSttUpload {
  std::vector<FormField> fields;
  bool decoded = false;       // ffmpeg read the file
  double seconds = 0;         // decoded length
  double rms = 0;             // level of the decoded samples
  std::string answered_text;  // what the reply's "text" held
};

// POST /v1/audio/transcriptions: {"text": sentence} for a decodable, non-silent file part,
// {"text": ""} otherwise; 400 for a body that is not a form with a file.
class FakeSttServer {
 public:
  explicit FakeSttServer(FakeSttOptions options);

  std::uint16_t port() const { return peer_.port(); }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<FakeSttUpload> uploads() const;
  std::vector<RecordedRequest> requests() const { return peer_.requests(); }

 private:
  std::string answer(const RecordedRequest& request);

  FakeSttOptions options_;
  mutable std::mutex mutex_;
  std::vector<FakeSttUpload> uploads_;
  HttpPeer peer_;  // last: its threads stop before the members above go
};

}  // namespace vistrel::audio::testing
