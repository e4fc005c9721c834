// The five WebSocket routes: refusals, the shared limit, clean ends, and the event stream.
#include <array>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "vistrel/events/engine_events.hpp"

#include "streams_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::array<std::string, 5> kRoutes = {"/ws/events", "/ws/health", "/ws/metrics", "/ws/meeting-status",
                                            "/stream/frames"};

events::EventManager& bus() { return events::EventManager::instance(); }

TEST(WsRoutes, RefusalsTakeNoSlotAndAnEndedConnectionGivesItsSlotBack) {
  StreamsHarness h;
  struct Case {
    std::string request;
    std::string status;
    std::string body_part;
  };
  std::vector<Case> cases;
  for (const auto& r : kRoutes)
    cases.push_back(
        {"GET " + r + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400", "WebSocket"});
  cases.push_back(
      {h.upgrade_request("/ws/events?images=maybe"), "HTTP/1.1 400", "Failed to deserialize query string: "});
  cases.push_back({h.upgrade_request("/ws/events?images=true&images=false"), "HTTP/1.1 400",
                   "Failed to deserialize query string: "});
  for (const auto& c : cases) {
    std::string reply = h.raw(c.request);
    EXPECT_THAT(reply, StartsWith(c.status)) << c.request;
    EXPECT_THAT(reply, HasSubstr(c.body_part)) << c.request;
    EXPECT_EQ(h.ws_count(), 0u) << c.request;
  }
  // Upgraded and closed at once, cleanly or not: the count comes back to where it was.
  for (const auto& r : kRoutes) {
    auto c = h.open(r);
    EXPECT_EQ(h.ws_count(), 1u) << r;
    c->close();
    EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; })) << r;
    auto d = h.open(r == "/ws/events" ? r + "?images=true" : r);
    d->drop();
    EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; })) << r;
  }
}

TEST(WsRoutes, AClientMessageOverOneMebibyteClosesWith1009OnEveryRoute) {
  StreamsHarness h;
  for (const auto& r : kRoutes) {
    auto c = h.open(r);
    c->send(std::string(1024 * 1024 + 1, 'x'));
    ASSERT_TRUE(c->wait_end()) << r;
    EXPECT_EQ(c->close_code(), 1009) << r;
    EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; })) << r;
  }
  // One of exactly the limit is still read (here: an event that is not a valid one, dropped).
  auto c = h.open("/ws/events");
  c->send(std::string(1024 * 1024, ' '));
  c->pump(100ms);
  EXPECT_FALSE(c->ended());
}

TEST(WsLoad, AHundredConnectionsOverTheFiveRoutesThenTheLimitThenEverythingBack) {
  StreamsHarness h;
  // Baselines after one connection per route (the bus keeps one retained receiver per name).
  for (const auto& r : kRoutes) {
    auto c = h.open(r);
    c->close();
  }
  ASSERT_TRUE(eventually([&] { return h.ws_count() == 0; }));
  std::this_thread::sleep_for(50ms);
  std::size_t fds = 0;  // after the first round: the database pool may have grown in it
  const std::size_t receivers = bus().receiver_count();
  const std::size_t cache_subscribers = h.cache().subscriber_count();
  const std::size_t permits = h.dbf().db()->heavy_read_semaphore()->available_permits();

  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 20; ++i)
      for (const auto& r : kRoutes) clients.push_back(h.open(r));
    // A frame request on each stream keeps its database read busy while the limit is tested.
    for (std::size_t i = 4; i < clients.size(); i += 5)
      clients[i]->send(R"({"start_time":"2024-05-01T08:00:00Z","end_time":"2024-05-01T09:00:00Z"})");
    EXPECT_EQ(h.ws_count(), 100u);
    for (const auto& r : kRoutes) {
      std::string reply = h.raw(h.upgrade_request(r));
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 503")) << r;
      EXPECT_THAT(reply, HasSubstr("text/plain")) << r;
      EXPECT_TRUE(reply.ends_with("\r\n\r\nToo many WebSocket connections")) << reply;
    }
    EXPECT_EQ(h.ws_count(), 100u);

    // Two racing for the one free slot: one 101, one 503.
    clients.front()->close();
    clients.erase(clients.begin());
    ASSERT_TRUE(eventually([&] { return h.ws_count() == 99; }));
    std::array<std::unique_ptr<WsClient>, 2> racers;
    std::array<std::string, 2> refusals;
    auto race = [&](int i, std::string target) {
      try {
        racers[i] = h.open(target);
      } catch (const std::exception& e) {
        refusals[i] = e.what();
      }
    };
    std::thread a(race, 0, "/ws/health");
    std::thread b(race, 1, "/ws/metrics");
    a.join();
    b.join();
    EXPECT_EQ((racers[0] != nullptr) + (racers[1] != nullptr), 1);
    EXPECT_EQ(h.ws_count(), 100u);
    for (auto& r : racers)
      if (r) clients.push_back(std::move(r));

    // Half leave with a close frame, half without.
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (i % 2) {
        clients[i]->close();
      } else {
        clients[i]->drop();
      }
    }
    clients.clear();
    EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; })) << h.ws_count();
    EXPECT_TRUE(eventually([&] { return bus().receiver_count() == receivers; })) << bus().receiver_count();
    EXPECT_TRUE(eventually([&] { return h.cache().subscriber_count() == cache_subscribers; }));
    EXPECT_TRUE(eventually([&] { return h.dbf().db()->heavy_read_semaphore()->available_permits() == permits; }));
    if (round == 0) {
      std::this_thread::sleep_for(50ms);
      fds = open_fds();
    } else {
      EXPECT_TRUE(eventually([&] { return open_fds() <= fds; })) << open_fds() << " > " << fds;
    }
  }
}

// ---- /ws/events ----

TEST(WsEvents, ClientEventsReachEveryClientBackInTheirOwnFormAndBadTextIsDropped) {
  StreamsHarness h;
  auto sender = h.open_events();
  auto other = h.open_events();
  sender->send(R"({"name":"my_app:note","data":null,"extra":1})");
  EXPECT_EQ(sender->next(), R"({"name":"my_app:note","data":null})");
  EXPECT_EQ(other->next(), R"({"name":"my_app:note","data":null})");
  // The array form; generic data comes out with sorted keys.
  sender->send(R"(["calendar_events",{"b":1,"a":[{"z":0,"y":1}]}])");
  EXPECT_EQ(other->next(), R"({"name":"calendar_events","data":{"a":[{"y":1,"z":0}],"b":1}})");
  EXPECT_TRUE(sender->next());
  // Not events: dropped without a word, the connection stays.
  for (std::string bad : {R"({"name":"x"})", "not json", R"({"name":"x","name":"y","data":1})",
                          R"({"name":5,"data":1})", R"(["x",1,2])", R"({"name":"x","data":1} trailing)"})
    sender->send(bad);
  sender->send(R"({"name":"after","data":1})");
  EXPECT_EQ(other->next(), R"({"name":"after","data":1})");
  EXPECT_FALSE(sender->ended());
}

TEST(WsEvents, NamesTheEnginePublishesAreRefusedAndLoggedOnceAtWarn) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  auto forger = h.open_events();
  auto watcher = h.open_events();
  std::vector<std::string> reserved(events::engine_event_names().begin(), events::engine_event_names().end());
  reserved.push_back("pipe_completed:daily-summary");
  reserved.push_back("pipe_completed:");
  for (const auto& name : reserved) forger->send(R"({"name":")" + name + R"(","data":{"meeting_id":1}})");
  // Published: names the engine never sends, including ones that merely resemble its names.
  for (std::string ok : {"calendar_events", "my_app:note", "Meeting_Started", "meeting_started_x"})
    forger->send(R"({"name":")" + ok + R"(","data":{}})");
  for (std::string ok : {"calendar_events", "my_app:note", "Meeting_Started", "meeting_started_x"})
    EXPECT_EQ(watcher->next(), R"({"name":")" + ok + R"(","data":{}})");
  EXPECT_EQ(logs->count(log::Level::warn,
                        "events websocket: client event 'meeting_started' refused: name reserved for the engine"),
            1u);
  EXPECT_EQ(logs->count(log::Level::debug,
                        "events websocket: client event 'pipe_completed:daily-summary' refused: name reserved for "
                        "the engine"),
            1u);
  // A name full of control characters is logged escaped and cut to 100 characters.
  auto second = h.open_events();
  second->send(R"({"name":"pipe_completed:\n)" + std::string(200, 'a') + R"(","data":0})");
  second->send(R"({"name":"done","data":0})");
  EXPECT_TRUE(second->next());
  std::string expected = "events websocket: client event 'pipe_completed:\\n" + std::string(84, 'a') +
                         "' refused: name reserved for the engine";
  EXPECT_EQ(logs->count(log::Level::warn, expected), 1u);
}

TEST(WsEvents, ImagesAreLeftOutOfOcrAndUiFramesUnlessAsked) {
  StreamsHarness h;
  const std::size_t before = bus().receiver_count();
  auto plain = h.open_events();
  auto with_images = h.open_events("/ws/events?images=true");
  struct Case {
    std::string name;
    std::string data;
    std::string plain;  // what a client without images receives
  };
  const std::vector<Case> cases = {
      {"ocr_result", R"({"text":"t","image":"b64","app":"a"})", R"({"app":"a","text":"t"})"},
      {"ui_frame", R"({"image":"b64","w":1})", R"({"w":1})"},
      {"ocr_result", R"(["image"])", R"(["image"])"},
      {"ocr_result", R"("image")", R"("image")"},
      {"ocr_result_extra", R"({"image":"b64"})", R"({"image":"b64"})"},
      {"OCR_RESULT", R"({"image":"b64"})", R"({"image":"b64"})"},
      {"ocr_result", R"({"text":"no image"})", R"({"text":"no image"})"},
  };
  ASSERT_TRUE(eventually([&] { return bus().receiver_count() >= before + 2; }));
  for (const auto& c : cases) {
    auto data = nlohmann::ordered_json::parse(c.data);
    ASSERT_TRUE(bus().send(c.name, data));
    EXPECT_EQ(plain->next(), R"({"name":")" + c.name + R"(","data":)" + c.plain + "}") << c.name << c.data;
    EXPECT_EQ(with_images->next(), R"({"name":")" + c.name + R"(","data":)" + core::to_json_text(data) + "}")
        << c.name << c.data;
  }
}

TEST(WsEvents, AQuietBusGetsAnEmptyPingEverySecondAndAnEventPutsItOff) {
  StreamsHarness h;
  auto c = h.open("/ws/events");
  c->pump(50ms);
  h.advance(999ms);
  c->pump(50ms);
  EXPECT_EQ(c->pings(), 0u);
  h.advance(1ms);
  ASSERT_TRUE(eventually([&] {
    c->pump(10ms);
    return c->pings() == 1;
  }));
  h.advance(1s);
  ASSERT_TRUE(eventually([&] {
    c->pump(10ms);
    return c->pings() == 2;
  }));
  h.advance(500ms);
  ASSERT_TRUE(bus().send("tick", nlohmann::ordered_json(1)));
  EXPECT_TRUE(c->next());
  h.advance(999ms);
  c->pump(50ms);
  EXPECT_EQ(c->pings(), 2u);  // the timer started again at the event
  h.advance(1ms);
  EXPECT_TRUE(eventually([&] {
    c->pump(10ms);
    return c->pings() == 3;
  }));
}

TEST(WsEvents, AClientThatLeavesEndsBothHalvesAtOnceOnAQuietBus) {
  StreamsHarness h;
  auto probe = h.open("/ws/events");
  probe->close();
  ASSERT_TRUE(eventually([&] { return h.ws_count() == 0; }));
  const std::size_t receivers = bus().receiver_count();
  auto c = h.open("/ws/events");
  ASSERT_TRUE(eventually([&] { return bus().receiver_count() == receivers + 1; }));
  c->drop();
  // No event and no clock tick: before, the sending half (and its subscription) lived on.
  EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return bus().receiver_count() == receivers; })) << bus().receiver_count();
}

TEST(WsEvents, StoppingTheServerEndsOpenStreams) {
  StreamsHarness h;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const auto& r : kRoutes) clients.push_back(h.open(r));
  EXPECT_EQ(h.ws_count(), 5u);
  h.stop_server();
  EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; })) << h.ws_count();
  for (auto& c : clients) EXPECT_TRUE(c->wait_end());
}

}  // namespace
}  // namespace vistrel::engine::routes::test
