// The registry file, header values in the secret store, and the header helpers.
#include <gmock/gmock.h>

#include "vistrel/runtime/task.hpp"

#include "support.hpp"

namespace vistrel::connect::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class McpRegistryTest : public McpFixture {};

TEST_F(McpRegistryTest, FirstSaveWritesTheIndentedLayoutPrivately) {
  auto none = run(load_mcp_servers(data_));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto client_only = http_server("b");
  client_only.oauth = McpOAuthConfig{.client_id = "cid"};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, http_server("a"), std::nullopt)));
  ASSERT_TRUE(run(upsert_mcp_server(registry_, client_only, std::nullopt)));
  EXPECT_EQ(file_text(), R"({
  "servers": [
    {
      "id": "a",
      "name": "Server a",
      "url": "https://mcp.example.com/mcp",
      "transport": "http",
      "header_names": [],
      "auth_mode": "headers",
      "enabled": true,
      "created_at": 1700000000
    },
    {
      "id": "b",
      "name": "Server b",
      "url": "https://mcp.example.com/mcp",
      "transport": "http",
      "header_names": [],
      "auth_mode": "headers",
      "oauth": {
        "client_id": "cid"
      },
      "enabled": true,
      "created_at": 1700000000
    }
  ]
})");
  EXPECT_EQ(file_mode(data_ / "mcp_servers.json"), 0600u);
  // Nothing but the file and its lock is left in the folder.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_THAT(e.path().filename().string(), StartsWith("mcp_servers.json")) << e.path();
  EXPECT_FALSE(fs::exists(data_ / "mcp_servers.json.tmp"));
}

TEST_F(McpRegistryTest, ReadingDefaultsAndCorruptFilesAreQuarantined) {
  struct Case {
    const char* name;
    const char* text;
    bool corrupt;
  };
  const Case cases[] = {
      {"empty object", "  {}\n", false},
      {"defaults", R"({"servers":[{"id":"a","name":"A","created_at":1,"other":true}],"extra":1})", false},
      {"no created_at", R"({"servers":[{"id":"a","name":"A"}]})", true},
      {"oauth without underscore", R"({"servers":[{"id":"a","name":"A","created_at":1,"auth_mode":"oauth"}]})", true},
      {"fractional created_at", R"({"servers":[{"id":"a","name":"A","created_at":1.5}]})", true},
      {"duplicate key", R"({"servers":[{"id":"a","id":"b","name":"A","created_at":1}]})", true},
      {"trailing data", R"({"servers":[]} x)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    write_file(c.text);
    auto loaded = run(load_mcp_servers(data_));
    if (!c.corrupt) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      for (const auto& s : *loaded) {
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ(s.transport, McpTransport::http);
        EXPECT_EQ(s.url, "");
      }
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().message, StartsWith("mcp_servers.json is corrupt (quarantined): "));
    EXPECT_FALSE(fs::exists(data_ / "mcp_servers.json"));
    bool quarantined = false;
    for (const auto& e : fs::directory_iterator(data_))
      if (e.path().filename().string().starts_with("mcp_servers.json.broken-")) {
        quarantined = true;
        EXPECT_EQ(core::read_whole_file(e.path()).bytes, c.text);
      }
    EXPECT_TRUE(quarantined);
    auto again = run(load_mcp_servers(data_));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
  EXPECT_GE(logs_->count("[mcp-store] corrupt JSON in"), 5u);
}

TEST_F(McpRegistryTest, UpsertOverACorruptFileQuarantinesItAndFailsThenStartsAfresh) {
  write_file("{not json");
  auto first = run(upsert_mcp_server(registry_, http_server("a"), std::nullopt));
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message, StartsWith("mcp_servers.json is corrupt (quarantined): "));
  ASSERT_TRUE(run(upsert_mcp_server(registry_, http_server("a"), std::nullopt)));
  auto loaded = run(load_mcp_servers(data_));
  ASSERT_EQ(loaded->size(), 1u);
}

TEST_F(McpRegistryTest, ReplacingKeepsThePositionAndInvalidConfigsWriteNothing) {
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(run(upsert_mcp_server(registry_, http_server(id), std::nullopt)));
  auto changed = http_server("b", "http://127.0.0.1:9/x");
  ASSERT_TRUE(run(upsert_mcp_server(registry_, changed, std::nullopt)));
  auto loaded = run(load_mcp_servers(data_));
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[1], changed);

  const std::string before = file_text();
  struct Case {
    McpServerConfig config;
    std::string message;
  };
  auto stdio_blank = stdio_server("s", {});
  stdio_blank.command = " \t\xe3\x80\x80";
  auto bad_oauth = http_server("o");
  bad_oauth.oauth = McpOAuthConfig{.token_url = "file:///etc/passwd"};
  const Case cases[] = {
      {http_server("f", "ftp://files.example.com/"), "unsupported MCP transport: ftp (only http/https supported)"},
      {stdio_blank, "stdio MCP server requires a non-empty command"},
      {bad_oauth, "unsupported MCP transport: file (only http/https supported)"},
  };
  for (const auto& c : cases) {
    auto r = run(upsert_mcp_server(registry_, c.config, McpHeaderList{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(validate_mcp_http_url("/relative/path"));
  EXPECT_FALSE(validate_mcp_http_url(""));
  EXPECT_EQ(file_text(), before);
}

TEST_F(McpRegistryTest, HeaderValuesLiveInTheStoreInHeaderNameOrder) {
  auto s = http_server("h");
  s.header_names = {"X-B", "X-A", "X-Missing"};
  const McpHeaderList stored = {{"X-A", "a-SECRET"}, {"X-B", "b-SECRET"}, {"X-Other", "o"}, {"X-Empty", ""}};
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, stored)));
  EXPECT_EQ(
      secret("mcp:h"),
      R"([{"name":"X-A","value":"a-SECRET"},{"name":"X-B","value":"b-SECRET"},{"name":"X-Other","value":"o"},{"name":"X-Empty"}])");
  EXPECT_THAT(file_text(), ::testing::Not(HasSubstr("SECRET")));
  auto values = run(mcp_header_values(registry_, "h"));
  EXPECT_EQ(values, (McpHeaderList{{"X-B", "b-SECRET"}, {"X-A", "a-SECRET"}}));
  EXPECT_EQ(logs_->count("[mcp-store] no stored secret for header 'X-Missing' on server 'h'"), 1u);

  // No list leaves the values; an empty list removes them.
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, std::nullopt)));
  EXPECT_TRUE(secret("mcp:h"));
  ASSERT_TRUE(run(upsert_mcp_server(registry_, s, McpHeaderList{})));
  EXPECT_FALSE(secret("mcp:h"));

  // A value that is not a header list reads as none, with a warning; so does an unknown id.
  put_secret("mcp:h", R"({"name":"X-A"})");
  EXPECT_TRUE(run(mcp_header_values(registry_, "h")).empty());
  EXPECT_EQ(logs_->count("[mcp-store] failed to read headers for 'h'"), 1u);
  EXPECT_TRUE(run(mcp_header_values(registry_, "nobody")).empty());
}

TEST_F(McpRegistryTest, WithoutASecretStoreTheFileIsSavedAndTheValuesRefused) {
  auto bare = make_registry(nullptr);
  auto r = run(upsert_mcp_server(bare, stdio_server("s", {}), McpHeaderList{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "secret store unavailable — cannot persist MCP header values");
  EXPECT_EQ(run(load_mcp_servers(data_))->size(), 1u);
  EXPECT_TRUE(run(upsert_mcp_server(bare, http_server("h"), std::nullopt)));
  EXPECT_TRUE(run(mcp_header_values(bare, "h")).empty());
}

// Every writer holds the save lock from the load to the save: none loses another's change.
TEST_F(McpRegistryTest, ConcurrentUpsertsAreAllKept) {
  auto all = [this]() -> boost::asio::awaitable<std::size_t> {
    std::vector<runtime::JoinHandle<bool>> jobs;
    for (int i = 0; i < 16; ++i) {
      auto one = [](McpRegistryPtr reg, McpServerConfig c) -> boost::asio::awaitable<bool> {
        McpHeaderList headers;
        headers.push_back({"K", "v"});
        auto r = co_await upsert_mcp_server(reg, std::move(c), std::move(headers));
        co_return r.has_value();
      };
      jobs.push_back(runtime::spawn("upsert", one(registry_, http_server("s" + std::to_string(i)))));
    }
    std::size_t ok = 0;
    for (auto& j : jobs)
      if (auto r = co_await j.join(); r && *r) ++ok;
    co_return ok;
  };
  EXPECT_EQ(run(all()), 16u);
  EXPECT_EQ(run(load_mcp_servers(data_))->size(), 16u);
}

TEST(McpHeaders, TrimValidateAndMerge) {
  auto trimmed = trim_header_names({{" X-Key", "v"}, {"   ", "gone"}, {"\xc2\xa0Y\t", ""}});
  EXPECT_EQ(trimmed, (McpHeaderList{{"X-Key", "v"}, {"Y", ""}}));

  struct Case {
    McpHeader header;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{"X-Key", "ok value with spaces"}, std::nullopt},
      {{"Bad\r\nName", "v"}, "header name contains a CR/LF/NUL byte — refusing to send"},
      {{"X-Key", "v\r\n"}, "header `X-Key` value contains a CR/LF/NUL byte — refusing to send"},
      {{"X-Key", std::string("a\0b", 3)}, "header `X-Key` value contains a CR/LF/NUL byte — refusing to send"},
      {{"X Key", "v"}, "header name `X Key` contains an invalid character"},
      {{"X:Key", "v"}, "header name `X:Key` contains an invalid character"},
      {{"!#$%&'*+-.^_`|~09azAZ", "v"}, std::nullopt},
      {{"", "v"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.name);
    EXPECT_EQ(validate_outgoing_headers({c.header}), c.message);
  }
  // The first failing header decides.
  EXPECT_EQ(validate_outgoing_headers({{"A B", "v"}, {"C", "\n"}}), "header name `A B` contains an invalid character");

  std::map<std::string, std::string> stored = {{"Kept", "old"}, {"Dropped", "x"}};
  EXPECT_EQ(merge_header_update(stored, {"Kept", ""}), (McpHeader{"Kept", "old"}));
  EXPECT_EQ(merge_header_update(stored, {"New", ""}), std::nullopt);
  EXPECT_EQ(merge_header_update(stored, {"Dropped", "fresh"}), (McpHeader{"Dropped", "fresh"}));
}

TEST(McpHeaders, BearerAndTruncation) {
  McpHeaderList h = {{"authorization", "a"}, {"X", "1"}, {"AUTHORIZATION", "b"}};
  set_bearer_header(h, "tok");
  EXPECT_EQ(h, (McpHeaderList{{"X", "1"}, {"Authorization", "Bearer tok"}}));

  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc\xe2\x80\xa6"},
      {"ab\xc3\xa9z", 3, "ab\xc3\xa9\xe2\x80\xa6"},  // the limit inside "é": the whole character stays
      {"a\xe2\x82\xac\xe2\x82\xac", 2, "a\xe2\x82\xac\xe2\x80\xa6"},  // inside "€"
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_for_message(c.text, c.limit), c.out) << c.text;
}

}  // namespace
}  // namespace vistrel::connect::testing
