// The timezone layer over the engine's local-time rewriting (TZ=Europe/Berlin for the process).
#include "mw_support.hpp"

#include "vistrel/engine/routes/timezone.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace vistrel::engine::middleware::test {
namespace {

using server::Method;

struct BerlinTime : ::testing::Environment {
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
};
const auto* const kBerlin = ::testing::AddGlobalTestEnvironment(new BerlinTime);

void localize(nlohmann::ordered_json& doc) { routes::timezone::localize_timestamps_in_value(doc); }

Handler replying(Response proto) {
  return [proto = std::make_shared<Response>(std::move(proto))](Request) -> boost::asio::awaitable<Response> {
    Response copy;
    copy.status = proto->status;
    copy.headers = proto->headers;
    copy.body = proto->bytes();
    co_return copy;
  };
}

Response json_with_length(std::string body, std::string_view content_type = "application/json") {
  auto r = Response::bytes_with(200, content_type, body);
  r.headers.set("content-length", std::to_string(body.size()));
  return r;
}

Response through(const Response& reply, std::string_view target) {
  Response proto;
  proto.status = reply.status;
  proto.headers = reply.headers;
  proto.body = reply.bytes();
  auto h = timezone_layer(localize)(replying(std::move(proto)));
  return server::test::run(h(local_request(Method::get, target)));
}

TEST(TimezoneLayer, ConvertsUtcTextsInSummerTime) {
  const std::string in =
      R"({ "b": [ {"t": "2024-05-01T12:00:00Z"}, {"t": "2024-05-01T12:00:00.123Z"} ],
          "a": "2024-05-01T12:00:00+00:00", "n1": "2024-05-01 12:00:00", "n2": "2024-05-01 12:00:00.123456",
          "keep": ["2024-05-01T12:00:00+05:00", "2024-05-01", "2024-05-01T12:00:00", 1714564800],
          "2024-05-01T12:00:00Z": 1 })";
  auto out = through(json_with_length(in), "/search?q=x");
  EXPECT_EQ(out.bytes(),
            R"({"2024-05-01T12:00:00Z":1,"a":"2024-05-01T14:00:00+02:00",)"
            R"("b":[{"t":"2024-05-01T14:00:00+02:00"},{"t":"2024-05-01T14:00:00.123+02:00"}],)"
            R"("keep":["2024-05-01T12:00:00+05:00","2024-05-01","2024-05-01T12:00:00",1714564800],)"
            R"("n1":"2024-05-01T14:00:00+02:00","n2":"2024-05-01T14:00:00.123456+02:00"})");
  EXPECT_FALSE(out.headers.contains("content-length"));
}

TEST(TimezoneLayer, WhatPassesByteForByte) {
  const std::string doc = R"({ "z": 1, "t": "2024-05-01T12:00:00Z" })";
  struct Case {
    const char* name;
    Response reply;
    const char* target;
    bool passes;
  } cases[] = {
      {"timezone=utc", json_with_length(doc), "/search?timezone=utc", true},
      {"a=1&timezone=UTC", json_with_length(doc), "/search?a=1&timezone=UTC", true},
      {"timezone=Utc converts", json_with_length(doc), "/search?timezone=Utc", false},
      {"tz=utc converts", json_with_length(doc), "/search?tz=utc", false},
      {"timezone=utc%20 converts", json_with_length(doc), "/search?timezone=utc%20", false},
      {"charset parameter converts", json_with_length(doc, "application/json; charset=utf-8"), "/search", false},
      {"plain text", json_with_length(doc, "text/plain; charset=utf-8"), "/search", true},
      {"no content type", [&] { auto r = json_with_length(doc); r.headers.remove("content-type"); return r; }(),
       "/search", true},
      {"non-ASCII content type", json_with_length(doc, "application/json\xC3\xA9"), "/search", true},
      {"invalid JSON", json_with_length("{\"t\": \"2024-05-01T12:00:00Z\""), "/search", true},
      {"duplicate keys do not read", json_with_length(R"({"a":1,"a":2})"), "/search", true},
  };
  for (const auto& c : cases) {
    auto out = through(c.reply, c.target);
    if (c.passes) {
      EXPECT_EQ(out.bytes(), c.reply.bytes()) << c.name;
      EXPECT_EQ(out.headers.get("content-length"), c.reply.headers.get("content-length")) << c.name;
    } else {
      EXPECT_EQ(out.bytes(), R"({"t":"2024-05-01T14:00:00+02:00","z":1})") << c.name;
      EXPECT_FALSE(out.headers.contains("content-length")) << c.name;
    }
  }
}

TEST(TimezoneLayer, FilesStreamsAndUpgradesPass) {
  auto file = Response::file("/nonexistent/frame.jpg", "application/json");
  Handler h = timezone_layer(localize)([](Request) -> boost::asio::awaitable<Response> {
    co_return Response::file("/nonexistent/frame.jpg", "application/json");
  });
  auto out = server::test::run(h(local_request(Method::get, "/frames/1")));
  EXPECT_TRUE(std::holds_alternative<server::FileBody>(out.body));
  Handler s = timezone_layer(localize)([](Request) -> boost::asio::awaitable<Response> {
    co_return Response::stream(200, "application/json", []() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return std::nullopt;
    });
  });
  auto streamed = server::test::run(s(local_request(Method::get, "/stream")));
  EXPECT_TRUE(std::holds_alternative<server::StreamBody>(streamed.body));
}

TEST(TimezoneLayer, VaultRefusalKeepsItsOneMember) {
  auto state = bare_state();
  state->vault->set(vault::VaultLocked{});
  auto h = timezone_layer(localize)(vault_locked_guard(state)(ok_handler()));
  auto out = server::test::run(h(local_request(Method::get, "/search")));
  EXPECT_EQ(out.status, 423);
  EXPECT_EQ(out.bytes(), R"({"error":"vault is locked"})");
}

}  // namespace
}  // namespace vistrel::engine::middleware::test
