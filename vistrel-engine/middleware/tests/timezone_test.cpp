// The timezone layer over the engine's local-time rewriting (TZ=Europe/Berlin for the process).
#include "vistrel/engine/timezone/timezone.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mw_support.hpp"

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

void localize(nlohmann::ordered_json& doc) { timezone::localize_timestamps_in_value(doc); }
std::optional<std::string> localize_text(std::string_view text) { return timezone::localize_timestamp_text(text); }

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

Response copy_of(const Response& reply) {
  Response proto;
  proto.status = reply.status;
  proto.headers = reply.headers;
  proto.body = reply.bytes();
  return proto;
}

// Through the layer in its text form (the engine's), checked against the document form.
Response through(const Response& reply, std::string_view target) {
  auto doc = timezone_layer(localize)(replying(copy_of(reply)));
  auto text = timezone_text_layer(localize_text)(replying(copy_of(reply)));
  auto by_doc = server::test::run(doc(local_request(Method::get, target)));
  auto by_text = server::test::run(text(local_request(Method::get, target)));
  EXPECT_EQ(by_text.bytes(), by_doc.bytes()) << target;
  EXPECT_EQ(by_text.headers.get("content-length"), by_doc.headers.get("content-length")) << target;
  return by_text;
}

TEST(TimezoneLayer, ConvertsUtcTextsInSummerTime) {
  const std::string in =
      R"({ "b": [ {"t": "2024-05-01T12:00:00Z"}, {"t": "2024-05-01T12:00:00.123Z"} ],
          "a": "2024-05-01T12:00:00+00:00", "n1": "2024-05-01 12:00:00", "n2": "2024-05-01 12:00:00.123456",
          "keep": ["2024-05-01T12:00:00+05:00", "2024-05-01", "2024-05-01T12:00:00", 1714564800],
          "2024-05-01T12:00:00Z": 1 })";
  auto out = through(json_with_length(in), "/search?q=x");
  EXPECT_EQ(out.bytes(), R"({"2024-05-01T12:00:00Z":1,"a":"2024-05-01T14:00:00+02:00",)"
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
      {"no content type",
       [&] {
         auto r = json_with_length(doc);
         r.headers.remove("content-type");
         return r;
       }(),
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

// The text form gives the document form's bytes for every shape of reply, and passes what the
// strict reader refuses unchanged, as the document form does.
TEST(TimezoneLayer, TextFormMatchesTheDocumentForm) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  std::string wide = "[";
  for (int i = 0; i < 40; ++i)
    wide += fmt::format(R"({}{{"z{}":"2024-05-01 12:00:{:02}","a":[{},-{},{}.5e3],"m":{{"y":null,"x":true}}}})",
                        i ? "," : "", i, i, i, i, i);
  wide += "]";
  const std::vector<std::string> bodies = {
      R"({"status":"healthy","frame_status":"ok"})",
      R"({"a":1,"b":{"d":[],"c":{}},"e":"2024-05-01T12:00:00Z"})",
      R"("2024-05-01T12:00:00.5Z")",
      R"([1,-1,0,-0,1.0,0.1,1e16,1e-7,-2.5E+3,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"({"\u00e9":1,"z":2,"\u0041":3,"\u20ac":4,"e\u0301":5,"":6})",
      R"({"s":"a\/b\"c\\d\n\u0001\u007f\ud83d\ude00","t":" 2024-05-01 12:00:00"})",
      R"({"b":{"y":1,"x":2},"a":[{"d":1,"c":"2024-05-01 12:00:00.123"}]})",
      " {\"b\" : [ true , false , null ] ,\n\t\"a\" : { } } ",
      R"({"a":{"x":1,"x":2}})",
      R"({"a":1,})",
      R"([1,2]x)",
      R"({"a":"\ud800"})",
      "{\"a\":\"\xC3\x28\"}",
      "",
      deep,
      wide,
  };
  for (const auto& body : bodies) through(json_with_length(body), "/search");
}

TEST(TimezoneLayer, FilesStreamsAndUpgradesPass) {
  auto file = Response::file("/nonexistent/frame.jpg", "application/json");
  Handler h = timezone_layer(localize)([](Request) -> boost::asio::awaitable<Response> {
    co_return Response::file("/nonexistent/frame.jpg", "application/json");
  });
  auto out = server::test::run(h(local_request(Method::get, "/frames/1")));
  EXPECT_TRUE(std::holds_alternative<server::FileBody>(out.body));
  Handler s = timezone_layer(localize)([](Request) -> boost::asio::awaitable<Response> {
    co_return Response::stream(200, "application/json",
                               []() -> boost::asio::awaitable<std::optional<std::string>> { co_return std::nullopt; });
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
