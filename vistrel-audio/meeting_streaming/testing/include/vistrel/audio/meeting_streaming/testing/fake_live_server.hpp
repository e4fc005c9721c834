#pragma once
// A stand-in live speech service on 127.0.0.1 (plain or TLS): records each upgrade's target and
// headers and every message, answers with scripted JSON, and can refuse, stall or never close.
// Runs on threads of its own in real time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::audio::meeting_streaming::testing {

struct FakeMessage {
  bool text = false;
  std::string data;
};

struct FakeConnection {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::vector<FakeMessage> messages;
  bool close_frame_seen = false;
  bool ended = false;
};

struct FakeLiveOptions {
  std::uint16_t port = 0;  // 0: any free port
  // TLS with this certificate chain and key (PEM files); empty: plain.
  std::string cert_file;
  std::string key_file;
  // Answer the upgrade with this status instead (401...).
  int refuse_status = 0;
  // Accept the TCP connection and never answer the upgrade.
  bool stall_before_handshake = false;
  // After the upgrade, read nothing more.
  bool stall_after_handshake = false;
  // After "CloseStream", never answer the close frame and never close.
  bool never_close = false;
  // Messages to send back for each message received (in order), from the connection's thread.
  std::function<std::vector<std::string>(const FakeMessage&, const FakeConnection&)> reply;
};

class FakeLiveServer {
 public:
  explicit FakeLiveServer(FakeLiveOptions options = {});
  ~FakeLiveServer();
  FakeLiveServer(const FakeLiveServer&) = delete;
  FakeLiveServer& operator=(const FakeLiveServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<FakeConnection> connections() const;
  std::size_t connection_count() const;
  // Copies of the texts received on connection `i`, and the binary bytes joined.
  std::vector<std::string> texts(std::size_t i) const;
  std::string binary(std::size_t i) const;
  void stop();

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

// "Results" JSON with this transcript, start, final flags and words' speakers.
std::string results_json(std::string_view transcript, double start, bool is_final, bool speech_final = false,
                         std::vector<int> speakers = {}, std::vector<int> channel_index = {0, 1});

}  // namespace vistrel::audio::meeting_streaming::testing
