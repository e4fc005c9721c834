#pragma once
// The engine's router with every handler on 127.0.0.1:0 behind its request layers (API key on),
// over a real database from the migrations, with an audio manager that holds a meeting flag and
// a recorder of the event bus.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/testing/http_call.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::routes::meetings::test {

using nlohmann::ordered_json;

inline constexpr std::string_view kKey = "vl-meetings-key-0c4a1e";

struct Reply {
  long status = 0;
  std::string body;
  ordered_json json() const { return ordered_json::parse(body); }
};

struct BusEvent {
  std::string name;
  ordered_json data;
};

class MeetingServer {
 public:
  explicit MeetingServer(const std::filesystem::path& data_dir) : data_dir_(data_dir) {
    db_ = db::test::open_db(rt_, (data_dir / "db.sqlite").string());
    audio::AudioManagerOptions options;
    options.disable_audio = true;
    options.output_path = data_dir / "audio";
    options.meeting_detector = detector_;
    auto audio = rt_.rt().block_on(audio::AudioManager::create(std::move(options), db_));
    if (!audio || !*audio) throw std::runtime_error("audio manager");
    audio_ = std::move(**audio);

    server::ApiServer s;
    s.data_dir = data_dir.string();
    s.video_quality = "balanced";
    s.db = db_;
    s.database_path = db_->path();
    s.audio_manager = audio_;
    s.meeting_state = slot_;
    s.api_key = std::string(kKey);
    s.api_auth_enabled = true;
    server::HandlerRegistry handlers;
    add_api_handlers(handlers);
    server::ApiRouterHooks hooks;
    hooks.middleware = middleware::middleware_hook();
    auto built = rt_.run(server::build_api_router(s, handlers, std::move(hooks)));
    if (!built) throw std::runtime_error(built.error().message);
    state_ = built->state;
    auto bound =
        server::HttpServer::bind(rt_.rt().executor(), {.address = "127.0.0.1", .port = 0}, std::move(built->router));
    if (!bound) throw std::runtime_error(bound.error().message);
    http_ = std::move(*bound);
    serving_ = rt_.rt().spawn("meetings-routes-accept", http_->serve());
    base_ = fmt::format("http://127.0.0.1:{}", http_->local_address().port);
  }
  ~MeetingServer() {
    http_->stop();
    rt_.run(serving_.join());
    http_.reset();
    state_.reset();
    audio_.reset();
    rt_.run(db_->close());
  }

  // With the key, asking for UTC (the timezone layer then passes the handler's bytes unchanged).
  Reply request(const std::string& method, std::string target, std::optional<std::string> body = std::nullopt,
                std::string content_type = "application/json", bool with_key = true) {
    std::vector<std::string> headers;
    if (with_key) headers.push_back(fmt::format("Authorization: Bearer {}", kKey));
    target += target.find('?') == std::string::npos ? "?timezone=utc" : "&timezone=utc";
    auto r = vistrel::testing::http_call(method, base_ + target, body, headers, content_type, 120);
    EXPECT_TRUE(r.error.empty()) << r.error;
    return {r.status, std::move(r.body)};
  }
  Reply get(const std::string& target) { return request("GET", target); }
  Reply post(const std::string& target, const std::string& body) { return request("POST", target, body); }
  Reply put(const std::string& target, const std::string& body) { return request("PUT", target, body); }
  Reply del(const std::string& target) { return request("DELETE", target); }

  // One statement through the write queue.
  void sql(std::string text, std::vector<db::SqlParam> params = {}) {
    auto r = rt_.rt().block_on(db_->execute_queued(text, std::move(params)));
    if (!r || !*r)
      throw std::runtime_error("statement failed: " + text + ": " + (r && !*r ? r->error().to_string() : ""));
  }
  // The rows of a query as JSON arrays of texts and numbers, for before/after comparisons.
  ordered_json rows(const std::string& query) {
    return db::test::on_read(rt_, db_,
                             [query](db::Connection& c) -> db::DbResult<ordered_json> {
                               auto st = c.prepare(query);
                               if (!st) return std::unexpected(st.error());
                               ordered_json out = ordered_json::array();
                               for (;;) {
                                 auto more = st->step();
                                 if (!more) return std::unexpected(more.error());
                                 if (!*more) break;
                                 ordered_json row = ordered_json::array();
                                 for (int i = 0; i < st->column_count(); ++i) {
                                   switch (st->column_type(i)) {
                                     case db::ColumnType::null:
                                       row.push_back(nullptr);
                                       break;
                                     case db::ColumnType::integer:
                                       row.push_back(*st->get<std::int64_t>(i));
                                       break;
                                     default:
                                       row.push_back(*st->get<std::string>(i));
                                   }
                                 }
                                 out.push_back(std::move(row));
                               }
                               return out;
                             })
        .value();
  }
  // The first column of the first row (null when there is none).
  ordered_json one(const std::string& query) {
    auto r = rows(query);
    return r.empty() ? ordered_json(nullptr) : r[0][0];
  }
  // A meeting row as stored; returns its id.
  std::int64_t meeting(std::string start, std::optional<std::string> end, std::string app = "zoom",
                       std::string source = "ui_scan", std::optional<std::string> title = std::nullopt,
                       std::optional<std::string> attendees = std::nullopt,
                       std::optional<std::string> note = std::nullopt) {
    auto opt = [](const std::optional<std::string>& v) { return db::SqlParam(v); };
    sql("INSERT INTO meetings (meeting_start, meeting_end, meeting_app, detection_source, title, attendees, note) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {db::SqlParam(start), opt(end), db::SqlParam(app), db::SqlParam(source), opt(title), opt(attendees),
         opt(note)});
    return one("SELECT MAX(id) FROM meetings").get<std::int64_t>();
  }

  std::shared_ptr<MeetingStateSlot> slot() const { return slot_; }
  bool in_meeting() const { return detector_->manual_meeting.load(); }
  const std::shared_ptr<db::DatabaseManager>& db() const { return db_; }
  std::shared_ptr<server::AppState> state() const { return state_; }
  db::test::TestRuntime& rt() { return rt_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  db::test::TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<audio::MeetingDetector> detector_ = std::make_shared<audio::MeetingDetector>();
  std::shared_ptr<audio::AudioManager> audio_;
  std::shared_ptr<MeetingStateSlot> slot_ = std::make_shared<MeetingStateSlot>();
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::HttpServer> http_;
  runtime::JoinHandle<void> serving_;
  std::string base_;
};

// Every event published from its creation on, of the names asked for.
class BusRecorder {
 public:
  BusRecorder() : sub_(events::subscribe_to_all_events()) {}
  // What arrived since the last call, in order.
  std::vector<BusEvent> take(const std::vector<std::string>& names = {"meeting_started", "meeting_ended",
                                                                      "meeting_status_changed",
                                                                      "detector_stop_tracking"}) {
    std::vector<BusEvent> out;
    while (auto ev = sub_.try_next()) {
      if (std::find(names.begin(), names.end(), ev->name) != names.end()) out.push_back({ev->name, ev->data});
    }
    return out;
  }

 private:
  events::EventSubscription<events::Json> sub_;
};

// The names of the events, in order.
inline std::vector<std::string> names_of(const std::vector<BusEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}
// The keys of an object, in the order stored.
inline std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace vistrel::engine::routes::meetings::test
