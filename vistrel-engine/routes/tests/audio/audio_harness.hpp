#pragma once
// The engine's server on 127.0.0.1:0 over a migrated database, with the audio, backlog and
// transcription handlers bound (their bodies as a test gives them), optionally an audio manager
// over whatever device backend the test installed, and optionally a virtual clock whose wall
// time the test sets. A blocking libcurl client talks to it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

#include "../routes_fixture.hpp"

namespace vistrel::engine::routes::test {

using namespace std::chrono_literals;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct HttpReply {
  long status = 0;
  std::string content_type;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// A parked task for the recording, audio and transcription handlers the manager would start.
inline boost::asio::awaitable<void> parked() {
  for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
}

// Hooks that start nothing real: no recording, no models, no device monitor.
inline vistrel::audio::AudioManagerHooks idle_manager_hooks() {
  using namespace vistrel::audio;
  AudioManagerHooks h;
  h.spawn_recording = [](RecordingTaskArgs) { return runtime::spawn("test_recording", parked()); };
  h.spawn_audio_handler = [](AudioHandlerInputs) { return runtime::spawn("test_audio_handler", parked()); };
  h.spawn_transcription_handler = [](TranscriptHandlerInputs) {
    return runtime::spawn("test_transcription_handler", parked());
  };
  h.build_engine =
      [](std::shared_ptr<const AudioTranscriptionEngine>, std::optional<core::DeepgramConfig>,
         std::optional<OpenAICompatibleConfig>, std::vector<Language>,
         std::vector<VocabEntry>) -> boost::asio::awaitable<std::expected<TranscriptionEngine, AudioError>> {
    co_return TranscriptionEngine{DisabledEngine{}};
  };
  h.speaker_model_path = [](bool) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
    co_return std::nullopt;
  };
  h.start_device_monitor = false;
  h.seed_speakers = [](const db::DatabaseManager&,
                       const speaker::EmbeddingManagerHandle&) -> boost::asio::awaitable<std::size_t> { co_return 0; };
  h.start_calendar_listener = [](speaker::EmbeddingManagerHandle, std::shared_ptr<db::DatabaseManager>) {};
  h.drain_limit = std::chrono::milliseconds(0);
  return h;
}

struct AudioHarnessOptions {
  bool virtual_clock = false;
  std::string wall_time = "2024-05-08T12:00:00Z";  // with the virtual clock
  bool audio_manager = false;
  std::set<std::string> enabled_devices;
  bool audio_disabled = false;
  retranscribe::TranscriptionBodies bodies;  // none: the engine's own (501)
  // Changes the manager's options and hooks before it is made (the idle hooks otherwise).
  std::function<void(vistrel::audio::AudioManagerOptions&, vistrel::audio::AudioManagerHooks&)> configure_manager;
  // The middleware stack around the routes (none otherwise).
  std::function<server::Layer(std::shared_ptr<server::AppState>, const server::ApiServer&)> middleware;
};

class AudioHarness {
 public:
  explicit AudioHarness(AudioHarnessOptions o = {}) {
    if (o.virtual_clock) {
      clock_ = std::make_shared<runtime::VirtualClock>();
      clock_->set_system_time(
          std::chrono::time_point_cast<runtime::SystemTime::duration>(db::parse_rfc3339(o.wall_time)->instant));
    }
    db_ = std::make_unique<DbFixture>(clock_);
    server::ApiServer s;
    s.data_dir = dir_.path().string();
    s.video_quality = "balanced";
    s.db = db_->db();
    s.database_path = s.db->path();
    s.audio_disabled = o.audio_disabled;
    if (o.audio_manager) {
      vistrel::audio::AudioManagerOptions mo;
      mo.output_path = dir_.path() / "data";
      mo.vad_engine = vistrel::audio::VadEngineKind::WebRtc;
      mo.enabled_devices = o.enabled_devices;
      auto hooks = idle_manager_hooks();
      if (o.configure_manager) o.configure_manager(mo, hooks);
      auto m = db_->rt().run(vistrel::audio::AudioManager::create(std::move(mo), db_->db(), std::move(hooks)));
      if (!m) throw std::runtime_error(m.error().message);
      manager_ = *m;
      s.audio_manager = manager_;
    }
    server::HandlerRegistry handlers;
    add_api_handlers(handlers);
    retranscribe::add_transcription_request_handlers(handlers, std::move(o.bodies));
    server::ApiRouterHooks hooks;
    hooks.clock = clock_;
    hooks.middleware = std::move(o.middleware);
    auto built = db_->rt().run(server::build_api_router(s, handlers, std::move(hooks)));
    if (!built) throw std::runtime_error(built.error().message);
    state_ = built->state;
    auto bound = server::HttpServer::bind(db_->rt().rt().executor(), {.address = "127.0.0.1", .port = 0},
                                          std::move(built->router));
    if (!bound) throw std::runtime_error(bound.error().message);
    server_ = std::move(*bound);
    serving_ = db_->rt().rt().spawn("audio-routes-test-accept", server_->serve());
    base_ = "http://127.0.0.1:" + std::to_string(server_->local_address().port);
  }
  ~AudioHarness() {
    server_->stop();
    (void)db_->rt().run(serving_.join());
    server_.reset();
    state_.reset();
    if (manager_) db_->rt().run(manager_->release());
    manager_.reset();
    raw_ = db::Connection();
    db_.reset();
  }

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& content_type = "application/json") {
    HttpReply out;
    CURL* c = curl_easy_init();
    const std::string url = base_ + target;
    curl_slist* headers = nullptr;
    if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
          static_cast<std::string*>(ud)->append(p, sz * n);
          return sz * n;
        });
    const CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << target;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) out.content_type = ct;
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return out;
  }
  HttpReply get(const std::string& target) { return request("GET", target, {}, ""); }
  HttpReply post(const std::string& target, const std::string& body) { return request("POST", target, body); }

  const std::string& base() const { return base_; }
  DbFixture& dbf() { return *db_; }
  db::DatabaseManager& db() { return *db_->db(); }
  void sql(std::string_view s) { db_->sql(s); }
  // The single integer a statement reads, on a connection of the test's own.
  std::int64_t count(const std::string& sql) {
    if (!raw_) {
      auto c = db::Connection::open(db_->db()->path(), db::OpenOptions{});
      if (!c) throw std::runtime_error(c.error().to_string());
      raw_ = std::move(*c);
    }
    return db::test::scalar<std::int64_t>(raw_, sql);
  }
  server::AppState& state() { return *state_; }
  vistrel::audio::AudioManager& manager() { return *manager_; }
  runtime::VirtualClock& clock() { return *clock_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  vistrel::testing::TempDir dir_{"vistrel-audio-routes", vistrel::testing::TempDir::Env::untouched};
  std::shared_ptr<runtime::VirtualClock> clock_;
  std::unique_ptr<DbFixture> db_;
  std::shared_ptr<vistrel::audio::AudioManager> manager_;
  db::Connection raw_;
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> server_;
  runtime::JoinHandle<void> serving_;
  std::string base_;
};

}  // namespace vistrel::engine::routes::test
