#include <gtest/gtest.h>

#include "vistrel/engine/api/mcp_bodies.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../fuzz/fuzz_types.hpp"
#include "record_samples.hpp"

using vistrel::testing::IsOk;

namespace api = vistrel::engine::api;

TEST(ApiRecords, Samples) {
  for (const auto& s : api::samples::all()) EXPECT_EQ(s.json, s.text) << s.name;
}

TEST(ApiRecords, McpConfigReadsBackEqual) {
  auto minimal = api::read_mcp_server_config(R"({"id":"a","name":"A","created_at":5})");
  ASSERT_THAT(minimal, IsOk());
  EXPECT_EQ(minimal->transport, api::McpTransport::http);
  EXPECT_TRUE(minimal->enabled);
  EXPECT_FALSE(minimal->command || minimal->args || minimal->env || minimal->oauth);
  const std::string text = api::to_json_string(*minimal);
  EXPECT_EQ(
      text,
      R"({"id":"a","name":"A","url":"","transport":"http","header_names":[],"auth_mode":"headers","enabled":true,"created_at":5})");
  auto again = api::read_mcp_server_config(text);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *minimal);

  for (const auto& s : api::samples::all()) {
    if (!s.name.starts_with("mcp")) continue;
    api::fuzz::write_body_seed<api::McpServerConfig>(s.text);
    auto back = api::read_mcp_server_config(s.text);
    ASSERT_TRUE(back) << s.name << ": " << back.error().to_string();
    EXPECT_EQ(api::to_json_string(*back), s.text) << s.name;
  }

  auto object_form = api::read_mcp_server_config(R"({"id":"a","name":"A","created_at":5,"transport":{"stdio":null}})");
  ASSERT_THAT(object_form, IsOk());
  EXPECT_EQ(object_form->transport, api::McpTransport::stdio);
  EXPECT_FALSE(api::read_mcp_server_config(R"({"id":"a","name":"A","created_at":5,"transport":null})"));
  EXPECT_EQ(api::read_mcp_server_config(R"({"id":"a","name":"A","created_at":5,"auth_mode":"oauth"})").error().message,
            "unknown variant `oauth`, expected `headers` or `o_auth`");
  EXPECT_EQ(
      api::read_mcp_server_config(R"({"id":"a","name":"A","created_at":5,"oauth":{"scopes":null}})").error().message,
      "invalid type: null, expected a sequence");
}

TEST(ApiRecords, MaskedEnvAndPendingMembers) {
  api::McpServerConfig c;
  c.id = "x";
  c.env = std::map<std::string, std::string>{{"KEY", "secret"}};
  std::string masked;
  api::write_json(masked, c, api::SecretForm::masked);
  EXPECT_EQ(masked.find("secret"), std::string::npos);
  EXPECT_NE(masked.find(R"("KEY":"********")"), std::string::npos);

  std::string pending;
  auto w = api::json_write_object_begin(pending);
  api::json_write_field_i64(w, "created_at", 1);
  api::json_write_field_create_config(w, std::nullopt);
  api::json_write_field_create_headers(w, {{"Authorization", "Bearer t"}, {"X-Empty", ""}});
  api::json_write_object_end(w);
  EXPECT_EQ(
      pending,
      R"({"created_at":1,"create_config":null,"create_headers":[{"name":"Authorization","value":"Bearer t"},{"name":"X-Empty"}]})");
}

TEST(ApiRecords, Conversions) {
  const auto ok = api::delete_counts_into_response(api::DeleteTimeRangeResponse{});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("content-type"), "application/json");
  const auto err = api::delete_counts_into_response(std::unexpected(api::error_pair_with_status(404, "not found")));
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.bytes(), R"({"error":"not found"})");
  EXPECT_EQ(err.headers.get("content-type"), "application/json");

  api::JsonValue body = api::JsonValue::object();
  body["message"] = "m";
  body["error"] = "e";
  const auto sorted = api::handler_result_into_response(std::unexpected(api::ErrorPair{500, body}));
  EXPECT_EQ(sorted.status, 500);
  EXPECT_EQ(sorted.bytes(), R"({"error":"e","message":"m"})");

  const auto e502 = api::error_json_502("upstream failed");
  EXPECT_EQ(e502.status, 502);
  EXPECT_EQ(e502.bytes(), R"({"error":"upstream failed"})");
  EXPECT_EQ(api::error_json_400("q\"\\\n\x01").bytes(), R"({"error":"q\"\\\n\u0001"})");
}

namespace vistrel::engine::api {
namespace {

// Clients that know only header names send them back without values; the server bodies reject
// a repeated member and take "transport" as free text.
TEST(ApiRecords, McpBodies) {
  auto upsert = parse_json_body<UpsertBody>(
      R"({"name":"n","headers":[{"name":"X-Key"},["Y",""],{"name":"Z","value":"v","extra":1}],"transport":"STDIO"})");
  ASSERT_TRUE(upsert) << upsert.error().body_text();
  EXPECT_EQ(upsert->headers, (std::vector<McpHeader>{{"X-Key", ""}, {"Y", ""}, {"Z", "v"}}));
  EXPECT_EQ(upsert->transport, "STDIO");
  EXPECT_TRUE(upsert->enabled);
  EXPECT_FALSE(upsert->command || upsert->args || upsert->env);

  struct Case {
    const char* body;
    std::uint16_t status;
  };
  const Case refused[] = {
      {R"({"name":"a","name":"b"})", 422},
      {R"({"url":"https://x"})", 422},
      {R"({"name":"a","headers":[{"value":"v"}]})", 422},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = parse_json_body<UpsertBody>(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), c.status) << r.error().body_text();
  }

  auto call = parse_json_body<CallBody>(R"({"tool":"echo"})");
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->arguments.is_null());
  EXPECT_FALSE(parse_json_body<CallBody>(R"({"arguments":{}})"));
  auto start = parse_json_body<OAuthStartBody>("{}");
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->enabled);
  EXPECT_FALSE(start->url || start->redirect_uri);
}

}  // namespace
}  // namespace vistrel::engine::api
