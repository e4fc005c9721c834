#include "vistrel/connect/oauth/tokens.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/connect/oauth/testing.hpp"
#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/connections/sync_files.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

using namespace vistrel;
using namespace vistrel::connect;
using json = nlohmann::json;
namespace fs = std::filesystem;
using connect::testing::FakeReply;
using connect::testing::FakeRequest;
using connect::testing::FakeUpstream;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kExchangeHost = "auth.vistrel.example";
constexpr const char* kExchangePath = "/api/oauth/exchange";

std::string read_text(const fs::path& p) { return core::read_whole_file(p).bytes; }
void write_text(const fs::path& p, std::string_view text) { ASSERT_FALSE(core::write_file_atomic(p, text)); }
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class OAuthTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    fs::create_directories(data_);
    rt_ = std::move(*runtime::Runtime::create());
    db::PoolOptions o;
    o.path = (dir_.path() / "db.sqlite").string();
    o.open.create = true;
    o.max_connections = 4;
    pool_ = **rt_->block_on(db::ConnectionPool::create(o));
    store_ = open_store(key_);
    connect::testing::set_oauth_clock([] { return kNow; });
    connect::testing::set_token_exchange_base_url(std::string("https://") + kExchangeHost);
    client_ = fake_.client({kExchangeHost});
  }
  void TearDown() override {
    // Whatever a test did, no token reached the log.
    for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), ::testing::Not(::testing::HasSubstr("SECRET")));
    connect::testing::set_oauth_clock({});
    connect::testing::set_token_exchange_base_url(std::nullopt);
    store_.reset();
    pool_->close();
    pool_.reset();
    rt_.reset();
    ::umask(old_umask_);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return *rt_->block_on(std::move(a));
  }
  std::shared_ptr<secrets::SecretStore> open_store(std::optional<vault::Key32> key,
                                                   secrets::PlainSecrets plain = secrets::PlainSecrets::allowed) {
    return **rt_->block_on(secrets::SecretStore::open(pool_, std::move(key), plain));
  }
  void put(const OAuthInstance& instance, const json& record, std::string id = "gmail") {
    ASSERT_TRUE(*rt_->block_on(store_->set_json(oauth_secret_key(id, instance), record)));
  }
  std::optional<json> stored(const OAuthInstance& instance, std::string id = "gmail") {
    auto r = *rt_->block_on(store_->get_json(oauth_secret_key(id, instance)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }
  fs::path file_of(const OAuthInstance& instance, std::string id = "gmail") const {
    return *oauth_token_file_path(id, instance);
  }
  void put_file(const OAuthInstance& instance, const json& record, std::string id = "gmail") {
    write_text(file_of(instance, std::move(id)), record.dump());
  }
  std::vector<std::string> sent_refresh_tokens() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests())
      if (r.path == kExchangePath) out.push_back(json::parse(r.body).value("refresh_token", ""));
    return out;
  }
  std::optional<std::string> get_valid(std::string id, std::shared_ptr<secrets::SecretStore> store,
                                       OAuthInstance instance) {
    return run(get_valid_oauth_token(client_, std::move(id), std::move(store), std::move(instance)));
  }

  vistrel::testing::TempDir dir_{"oauth-tokens", vistrel::testing::TempDir::Env::untouched};
  fs::path data_ = dir_.path() / "data";
  vistrel::testing::ScopedEnv data_env_{"VISTREL_DATA_DIR", data_.string()};
  vistrel::testing::ScopedLogCapture logs_;
  FakeUpstream fake_{{.tls = true, .hosts = {kExchangeHost}}};
  std::shared_ptr<core::HttpClient> client_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<db::ConnectionPool> pool_;
  vault::Key32 key_ = vault::Key32::random();
  std::shared_ptr<secrets::SecretStore> store_;
  mode_t old_umask_ = 0;
};

// Every token value of the suite holds "SECRET" so that one search finds a leak.
json token(std::string access, std::optional<std::int64_t> expires_at, std::string refresh = "rt-SECRET-1") {
  json t = {{"access_token", "at-SECRET-" + access}, {"refresh_token", refresh}};
  if (expires_at) t["expires_at"] = *expires_at;
  return t;
}

// ---- pure rules ----

TEST(OAuthRules, RecoverableAndUsableByExpiry) {
  connect::testing::set_oauth_clock([] { return kNow; });
  struct Case {
    std::string name;
    json record;
    bool recoverable;
  };
  const Case cases[] = {
      {"61 s left", {{"access_token", "a"}, {"expires_at", kNow + 61}}, true},
      {"60 s left", {{"access_token", "a"}, {"expires_at", kNow + 60}}, false},
      {"below 60", {{"access_token", "a"}, {"expires_at", 59}}, false},
      {"no expiry", {{"access_token", "a"}}, true},
      {"negative expiry", {{"access_token", "a"}, {"expires_at", -5}}, true},
      {"fractional expiry", {{"access_token", "a"}, {"expires_at", 12.5}}, true},
      {"text expiry", {{"access_token", "a"}, {"expires_at", "soon"}}, true},
      {"expired with refresh", {{"access_token", "a"}, {"expires_at", 1}, {"refresh_token", "r"}}, true},
      {"refresh only", {{"refresh_token", "r"}}, true},
      {"access token not text", {{"access_token", 5}}, false},
      {"empty object", json::object(), false},
      {"not an object", json::array({"access_token"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_oauth_token_recoverable(c.record), c.recoverable) << c.name;
  connect::testing::set_oauth_clock({});
}

TEST(OAuthRules, InvalidGrantAndMerge) {
  EXPECT_TRUE(is_invalid_grant(400, R"({"error":"INVALID_GRANT"})"));
  EXPECT_TRUE(is_invalid_grant(401, "xx invalid_grant"));
  EXPECT_FALSE(is_invalid_grant(403, "invalid_grant"));
  EXPECT_FALSE(is_invalid_grant(400, "invalid grant"));

  const json stored = {
      {"access_token", "old"}, {"expires_at", 5}, {"expires_in", 10}, {"scope", "a b"}, {"extra", {{"kept", true}}}};
  struct Case {
    std::string name;
    json response;
    json expected;
  };
  const Case cases[] = {
      {"access token without expiry drops both expiry members",
       {{"access_token", "new"}},
       {{"access_token", "new"}, {"scope", "a b"}, {"extra", {{"kept", true}}}}},
      {"null scope keeps the stored one",
       {{"access_token", "new"}, {"scope", nullptr}, {"expires_in", 60}},
       {{"access_token", "new"}, {"scope", "a b"}, {"expires_in", 60}, {"extra", {{"kept", true}}}}},
      {"no access token keeps the expiry",
       {{"token_type", "bearer"}},
       {{"access_token", "old"},
        {"expires_at", 5},
        {"expires_in", 10},
        {"scope", "a b"},
        {"extra", {{"kept", true}}},
        {"token_type", "bearer"}}},
      {"a null access token still counts as present",
       {{"access_token", nullptr}},
       {{"access_token", "old"}, {"scope", "a b"}, {"extra", {{"kept", true}}}}},
      {"a reply that is not an object changes nothing", json::array({1}), stored},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_refresh_response(stored, c.response), c.expected) << c.name;
}

TEST_F(OAuthTokensTest, KeysPathsAndNameChecks) {
  EXPECT_EQ(oauth_secret_key("gmail", std::nullopt), "oauth:gmail");
  EXPECT_EQ(oauth_secret_key("gmail", "work"), "oauth:gmail:work");
  EXPECT_EQ(connection_key("gmail", "a@b.c"), "gmail:a@b.c");
  EXPECT_EQ(*oauth_token_file_path("gmail", std::nullopt), data_ / "gmail-oauth.json");
  EXPECT_EQ(*oauth_token_file_path("gmail", "work"), data_ / "gmail:work-oauth.json");
  EXPECT_TRUE(oauth_token_file_path("gmail", std::string(200, 'a')));
  EXPECT_TRUE(oauth_token_file_path("gmail", ".."));  // a plain name inside "gmail:..-oauth.json"

  struct Bad {
    std::string id;
    OAuthInstance instance;
    std::string error;
  };
  const Bad bad[] = {
      {"gmail", "../../x", "invalid instance name: \"../../x\""},
      {"gmail", "a\\b", "invalid instance name: \"a\\\\b\""},
      {"gmail", std::string("a\0b", 3), "invalid instance name: \"a\\u{0}b\""},
      {"gmail", "tab\there", "invalid instance name: \"tab\\u{9}here\""},
      {"gmail", std::string(201, 'a'), "invalid instance name: \"" + std::string(201, 'a') + "\""},
      {"Gmail", std::nullopt, "invalid integration id: \"Gmail\""},
      {"../gmail", std::nullopt, "invalid integration id: \"../gmail\""},
      {"", "work", "invalid integration id: \"\""},
  };
  // A canary above the data folder, reachable if a name were spliced into the path.
  const fs::path canary = dir_.path() / "x-oauth.json";
  const std::string canary_text = token("canary", std::nullopt).dump();
  write_text(canary, canary_text);
  fs::create_directories(data_ / "gmail:..");
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    auto path = oauth_token_file_path(b.id, b.instance);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().to_string(), b.error);
    EXPECT_EQ(path.error().kind, OAuthErrorKind::invalid_name);
    EXPECT_FALSE(run(read_stored_oauth_token(b.id, nullptr, b.instance)));
    EXPECT_FALSE(run(read_stored_oauth_token(b.id, store_, b.instance)));
    EXPECT_FALSE(get_valid(b.id, store_, b.instance));
    EXPECT_FALSE(run(is_oauth_connected(b.id, nullptr, b.instance)));
  }
  EXPECT_EQ(read_text(canary), canary_text);
  EXPECT_EQ(fake_.requests().size(), 0u);
  EXPECT_TRUE(run(store_->list("oauth:")).value().empty());
}

TEST_F(OAuthTokensTest, FileHelpers) {
  const fs::path nested = data_ / "sub" / "gmail-oauth.json";
  ASSERT_TRUE(write_oauth_token_file(nested, json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}));
  EXPECT_EQ(read_text(nested), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(file_mode(nested), 0600u);
  // An existing file with looser bits is replaced, not rewritten in place.
  ::chmod(nested.c_str(), 0644);
  ASSERT_TRUE(write_oauth_token_file(nested, json{{"a", 1}}));
  EXPECT_EQ(file_mode(nested), 0600u);

  EXPECT_TRUE(remove_file_if_present(nested));
  EXPECT_TRUE(remove_file_if_present(nested));  // missing: still fine
  fs::create_directories(data_ / "full" / "x");
  auto failed = remove_file_if_present(data_ / "full");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), ::testing::HasSubstr("failed to remove"));
  write_text(data_ / "blocker", "");
  EXPECT_FALSE(write_oauth_token_file(data_ / "blocker" / "t.json", json::object()));
}

// ---- slots, fallbacks, listing ----

TEST_F(OAuthTokensTest, ListingAndHints) {
  put(std::nullopt, token("d", std::nullopt));
  put(std::string("b@x.io"), token("b", std::nullopt));
  put(std::nullopt, token("other", std::nullopt), "gmailx");  // another integration
  put(std::string(""), token("e", std::nullopt));             // "oauth:gmail:" is the empty name
  put_file(std::string("work"), token("w", std::nullopt));
  put_file(std::string("b@x.io"), token("b", std::nullopt));  // in both places: listed once
  write_text(data_ / "gmailx:z-oauth.json", "{}");
  write_text(data_ / "-oauth.json", "{}");

  auto slots = run(list_oauth_instances("gmail", store_));
  // Store first (its own order), then the files.
  std::vector<OAuthInstance> expect{std::nullopt, std::string(""), std::string("b@x.io"), std::string("work")};
  std::vector<OAuthInstance> sorted_store(slots.begin(), slots.begin() + 3);
  EXPECT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots.back(), OAuthInstance("work"));
  EXPECT_THAT(sorted_store, ::testing::UnorderedElementsAre(std::nullopt, OAuthInstance(""), OAuthInstance("b@x.io")));
  EXPECT_EQ(run(list_oauth_instances("gmail", nullptr)).size(), 2u);  // files only: b@x.io, work

  struct Hint {
    std::string id;
    OAuthInstance asked;
    std::string text;
  };
  put(std::nullopt, token("n", std::nullopt), "notion");
  put(std::string("only"), token("o", std::nullopt), "jira");
  const Hint hints[] = {
      {"gmail", std::string("zz"),
       "Gmail account 'zz' is not connected or its token can't be refreshed — reconnect it in Settings > Connections"},
      {"jira", std::nullopt, "Gmail account 'only' token can't be refreshed — reconnect it in Settings > Connections"},
      {"notion", std::nullopt, "Gmail not connected — use 'Connect Gmail' in Settings > Connections"},
      {"slack", std::nullopt, "Gmail not connected — use 'Connect Gmail' in Settings > Connections"},
  };
  for (const auto& h : hints) EXPECT_EQ(run(describe_oauth_instances(h.id, "Gmail", store_, h.asked)), h.text);
  const std::string many = run(describe_oauth_instances("gmail", "Gmail", store_, std::nullopt));
  EXPECT_THAT(many, ::testing::StartsWith("multiple Gmail accounts connected ("));
  EXPECT_THAT(many, ::testing::HasSubstr(") — specify which one with `instance`. On JSON-body endpoints add "
                                         "`\"instance\": \"<email>\"` to the request body; on proxy/query endpoints "
                                         "add `?instance=<email>` (e.g. instance=\""));
}

TEST_F(OAuthTokensTest, LookupFallbacks) {
  // Empty default, one named instance: that one.
  put(std::string("work"), token("w", kNow + 3600));
  auto found = run(lookup_oauth_token("gmail", store_, std::nullopt));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instance, OAuthInstance("work"));
  EXPECT_EQ(run(read_oauth_access_token("gmail", store_, std::nullopt)), "at-SECRET-w");
  EXPECT_TRUE(logs_->has(log::Level::debug, "oauth: gmail default lookup empty, falling back to single instance work"));

  // Instance x asked, only the default stored: the default.
  put(std::nullopt, token("d", kNow + 3600), "slack");
  found = run(lookup_oauth_token("slack", store_, std::string("x")));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instance, std::nullopt);
  EXPECT_TRUE(
      logs_->has(log::Level::debug,
                 "oauth: slack explicit instance Some(\"x\") not found, falling back to sole default-slot token"));
  // ... but not beside another instance.
  put(std::string("y"), token("y", kNow + 3600), "slack");
  EXPECT_FALSE(run(lookup_oauth_token("slack", store_, std::string("x"))));

  // A dead default with two named instances: nothing, and the warning names both.
  put(std::nullopt, json{{"scope", "x"}}, "jira");
  put(std::string("a"), token("a", kNow + 3600), "jira");
  put(std::string("b"), token("b", kNow + 3600), "jira");
  EXPECT_FALSE(run(load_oauth_token("jira", store_, std::nullopt)));
  EXPECT_FALSE(get_valid("jira", store_, std::nullopt));
  EXPECT_TRUE(logs_->has(log::Level::warn,
                         "oauth: jira default token is not recoverable, checking for a single healthy named instance"));
  EXPECT_TRUE(logs_->has(log::Level::warn,
                         "oauth: jira default lookup empty and 2 instances exist (a, b) — caller "
                         "passed instance=None; pick one explicitly"));
  EXPECT_EQ(fake_.requests().size(), 0u);
}

TEST_F(OAuthTokensTest, PlaintextMigration) {
  // Found only as a file: served, moved into the store, the file gone.
  put_file(std::nullopt, token("f", kNow + 3600));
  EXPECT_EQ(run(read_oauth_access_token("gmail", store_, std::nullopt)), "at-SECRET-f");
  EXPECT_FALSE(fs::exists(file_of(std::nullopt)));
  EXPECT_EQ(stored(std::nullopt), token("f", kNow + 3600));
  EXPECT_TRUE(logs_->has(log::Level::info, "oauth: migrated gmail (instance=None) from plaintext to SecretStore"));

  // A store that refuses to keep it: served from the file, which stays.
  auto refusing = open_store(std::nullopt, secrets::PlainSecrets::refused);
  put_file(std::string("w"), token("w", kNow + 3600));
  EXPECT_EQ(run(read_oauth_access_token("gmail", refusing, std::string("w"))), "at-SECRET-w");
  EXPECT_TRUE(fs::exists(file_of(std::string("w"))));
  EXPECT_EQ(
      logs_->count(log::Level::warn,
                   "oauth: failed to migrate gmail (instance=Some(\"w\")) to SecretStore, serving from plaintext: "),
      1u)
      << logs_->dump();

  // A sealed entry the store cannot open beside a file: warned, the file's record wins and is written.
  put(std::string("s"), token("sealed", kNow + 3600));
  put_file(std::string("s"), token("file", kNow + 3600));
  auto keyless = open_store(std::nullopt);
  EXPECT_EQ(run(read_oauth_access_token("gmail", keyless, std::string("s"))), "at-SECRET-file");
  EXPECT_EQ(logs_->count(log::Level::warn, "oauth: secret store read failed for gmail (instance=Some(\"s\")): "), 1u);
  EXPECT_EQ(run(keyless->get_json("oauth:gmail:s")).value(), token("file", kNow + 3600));

  // Not JSON, in a file or in the store: an empty slot, without a log line.
  logs_->clear();
  write_text(file_of(std::string("bad")), "{not json");
  ASSERT_TRUE(run(store_->set("oauth:gmail:bad2", {'x'})));
  EXPECT_FALSE(run(read_stored_oauth_token("gmail", store_, std::string("bad"))));
  EXPECT_FALSE(run(read_stored_oauth_token("gmail", store_, std::string("bad2"))));
  EXPECT_FALSE(run(read_stored_oauth_token("gmail", nullptr, std::string("bad"))));
  EXPECT_EQ(logs_->lines().size(), 0u) << logs_->dump();
}

// ---- refreshing ----

struct RefreshCase {
  std::string name;
  std::vector<std::pair<OAuthInstance, json>> records;  // stored before the call
  bool with_store = true;
  std::uint64_t highwater = 0;
  OAuthInstance asked;
  std::vector<FakeReply> replies;
  // Stored while the first exchange runs (another device's sync).
  std::optional<std::pair<OAuthInstance, json>> synced_meanwhile;
  std::optional<std::string> expect_token;
  std::vector<std::string> expect_sent;  // the refresh token of each exchange request
  OAuthInstance written_slot;            // where the record is checked afterwards
  json expect_members;                   // members the written record holds (null: removed)
  std::uint64_t expect_gen = 0;
  std::string expect_log;  // a line that must be logged
};

json with_gen(json t, std::uint64_t gen) {
  t["vistrel_refresh_gen"] = gen;
  return t;
}
FakeReply ok(json body) { return FakeReply{.status = 200, .body = body.dump()}; }
FakeReply status(int code, std::string body) { return FakeReply{.status = code, .body = std::move(body)}; }

TEST_F(OAuthTokensTest, RefreshTable) {
  const json expired = token("old", kNow + 60);
  const json fresh = {{"access_token", "at-SECRET-new"}, {"expires_in", 3600}};
  const std::vector<RefreshCase> cases = {
      {.name = "61 s left: used as is",
       .records = {{std::nullopt, token("old", kNow + 61)}},
       .expect_token = "at-SECRET-old",
       .expect_members = {{"access_token", "at-SECRET-old"}}},
      {.name = "60 s left: refreshed, expiry from expires_in",
       .records = {{std::nullopt, expired}},
       .replies = {ok(fresh)},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"access_token", "at-SECRET-new"},
                          {"expires_at", kNow + 3600},
                          {"expires_in", 3600},
                          {"last_refreshed_at", kNow},
                          {"refresh_token", "rt-SECRET-1"}}},
      {.name = "refresh token without access token",
       .records = {{std::nullopt, {{"refresh_token", "rt-SECRET-1"}, {"scope", "mail"}}}},
       .replies = {ok({{"access_token", "at-SECRET-new"}, {"scope", nullptr}})},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"scope", "mail"}, {"expires_at", nullptr}, {"expires_in", nullptr}}},
      {.name = "sole named instance: written back to its own slot",
       .records = {{std::string("work"), expired}},
       .replies = {ok(fresh)},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .written_slot = std::string("work"),
       .expect_members = {{"access_token", "at-SECRET-new"}}},
      {.name = "instance asked, only the default stored",
       .records = {{std::nullopt, expired}},
       .asked = std::string("x"),
       .replies = {ok(fresh)},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"access_token", "at-SECRET-new"}}},
      {.name = "new refresh token: generation above stored and high-water",
       .records = {{std::nullopt, with_gen(expired, 2)}},
       .highwater = 5,
       .replies = {ok({{"access_token", "at-SECRET-new"}, {"refresh_token", "rt-SECRET-2"}})},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"refresh_token", "rt-SECRET-2"}, {"vistrel_refresh_gen", 6}},
       .expect_gen = 6},
      {.name = "same refresh token: generation kept",
       .records = {{std::nullopt, with_gen(expired, 2)}},
       .highwater = 5,
       .replies = {ok({{"access_token", "at-SECRET-new"}, {"refresh_token", "rt-SECRET-1"}})},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"vistrel_refresh_gen", 2}},
       .expect_gen = 5},
      {.name = "invalid_grant with a synced refresh token: one retry with it",
       .records = {{std::nullopt, expired}},
       .replies = {status(400, R"({"error":"INVALID_GRANT"})"), ok(fresh)},
       .synced_meanwhile = std::pair<OAuthInstance, json>{std::nullopt, token("synced", kNow + 60, "rt-SECRET-sync")},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1", "rt-SECRET-sync"},
       .expect_members = {{"refresh_token", "rt-SECRET-sync"}},
       .expect_log = "oauth refresh for gmail(instance=None) hit invalid_grant; retrying with refresh token delivered "
                     "by cross-device sync"},
      {.name = "invalid_grant twice: no third attempt",
       .records = {{std::nullopt, expired}},
       .replies = {status(400, R"({"error":"invalid_grant"})")},
       .synced_meanwhile = std::pair<OAuthInstance, json>{std::nullopt, token("synced", kNow + 60, "rt-SECRET-sync")},
       .expect_sent = {"rt-SECRET-1", "rt-SECRET-sync"},
       .expect_members = {{"refresh_token", "rt-SECRET-sync"}},
       .expect_log = "oauth refresh failed for gmail(instance=None): oauth refresh for gmail returned 400 Bad Request: "
                     "{\"error\":\"invalid_grant\"}"},
      {.name = "403 with a synced token: no retry",
       .records = {{std::nullopt, expired}},
       .replies = {status(403, "invalid_grant")},
       .synced_meanwhile = std::pair<OAuthInstance, json>{std::nullopt, token("synced", kNow + 60, "rt-SECRET-sync")},
       .expect_sent = {"rt-SECRET-1"},
       .expect_log = "oauth refresh for gmail returned 403 Forbidden: invalid_grant"},
      {.name = "invalid_grant with the same token still stored: no retry",
       .records = {{std::nullopt, expired}},
       .replies = {status(401, "invalid_grant")},
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"access_token", "at-SECRET-old"}},
       .expect_log = "returned 401 Unauthorized: invalid_grant"},
      {.name = "an error body holding a token is withheld",
       .records = {{std::nullopt, expired}},
       .replies = {status(500, R"({"error":"x","refresh_token":"rt-SECRET-9"})")},
       .expect_sent = {"rt-SECRET-1"},
       .expect_log = "returned 500 Internal Server Error: <body withheld>"},
      {.name = "2xx without access_token: record rewritten, nothing given",
       .records = {{std::nullopt, expired}},
       .replies = {ok({{"token_type", "bearer"}})},
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"token_type", "bearer"}, {"last_refreshed_at", kNow}, {"access_token", "at-SECRET-old"}},
       .expect_log = "oauth refresh failed for gmail(instance=None): no access_token in refresh response"},
      {.name = "2xx that is not JSON",
       .records = {{std::nullopt, expired}},
       .replies = {status(200, "<html>")},
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"access_token", "at-SECRET-old"}},
       .expect_log = "oauth refresh returned non-JSON body: "},
      {.name = "no refresh token",
       .records = {{std::string("a"), {{"access_token", "at-SECRET-old"}, {"expires_at", 10}}}},
       .asked = std::string("a"),
       .written_slot = std::string("a"),
       .expect_log = "oauth refresh failed for gmail(instance=Some(\"a\")): no refresh_token stored for gmail"},
      {.name = "nothing stored",
       .expect_log = "oauth refresh failed for gmail(instance=None): no stored token for gmail"},
      {.name = "without a store: the file is rewritten",
       .records = {{std::nullopt, expired}},
       .with_store = false,
       .replies = {ok(fresh)},
       .expect_token = "at-SECRET-new",
       .expect_sent = {"rt-SECRET-1"},
       .expect_members = {{"access_token", "at-SECRET-new"}, {"expires_at", kNow + 3600}}},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "svc" + std::to_string(n++);  // a fresh integration per case
    fake_.clear_script();
    fake_.clear_requests();
    logs_->clear();
    auto store = c.with_store ? store_ : nullptr;
    for (const auto& [slot, record] : c.records) {
      if (store)
        put(slot, record, id);
      else
        ASSERT_TRUE(write_oauth_token_file(file_of(slot, id), record));
    }
    if (c.highwater)
      run(connections::oauth_gen_highwater_update(data_, connection_key(id, c.written_slot), c.highwater));
    run(connections::connection_tombstone_add(data_, connection_key(id, c.written_slot)));
    if (!c.synced_meanwhile) {
      for (const auto& r : c.replies) fake_.script("POST", kExchangePath, r);
    } else {
      auto replies = c.replies;
      auto synced = *c.synced_meanwhile;
      auto calls = std::make_shared<std::atomic<std::size_t>>(0);
      fake_.handle("POST", kExchangePath, [this, replies, synced, id, calls](const FakeRequest&) {
        const std::size_t n = (*calls)++;
        if (n == 0) put(synced.first, synced.second, id);
        return replies[std::min(n, replies.size() - 1)];
      });
    }

    EXPECT_EQ(get_valid(id, store, c.asked), c.expect_token);
    EXPECT_EQ(sent_refresh_tokens(), c.expect_sent);
    for (const auto& r : fake_.requests()) {
      EXPECT_EQ(r.header("Authorization"), std::nullopt);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_TRUE(r.tls);
      EXPECT_EQ(r.sni, kExchangeHost);
      EXPECT_THAT(r.body, ::testing::StartsWith("{\"grant_type\":\"refresh_token\",\"integration_id\":\"" + id +
                                                "\",\"refresh_token\":\""));
    }
    if (!c.expect_members.is_null()) {
      std::optional<json> written;
      if (store) {
        written = stored(c.written_slot, id);
        EXPECT_FALSE(fs::exists(file_of(c.written_slot, id)));
      } else {
        auto text = read_text(file_of(c.written_slot, id));
        written = json::parse(text);
        EXPECT_THAT(text, ::testing::StartsWith("{\n  \""));
        EXPECT_EQ(file_mode(file_of(c.written_slot, id)), 0600u);
        EXPECT_TRUE(run(store_->list("oauth:" + id)).value().empty());
      }
      ASSERT_TRUE(written);
      for (const auto& [member, value] : c.expect_members.items()) {
        if (value.is_null())
          EXPECT_FALSE(written->contains(member)) << member;
        else
          EXPECT_EQ(written->value(member, json()), value) << member;
      }
    }
    const bool wrote =
        !c.expect_sent.empty() && (c.expect_token || c.name.find("without access_token") != std::string::npos);
    // A write clears the slot's tombstone and records the generation.
    EXPECT_EQ(connections::load_connection_tombstones(data_).contains(connection_key(id, c.written_slot)), !wrote);
    EXPECT_EQ(connections::oauth_gen_highwater_get(data_, connection_key(id, c.written_slot)), c.expect_gen);
    if (!c.expect_log.empty()) {
      std::string line = c.expect_log;
      for (std::size_t at; (at = line.find("gmail")) != std::string::npos;) line.replace(at, 5, id);
      EXPECT_TRUE(logs_->contains(line)) << logs_->dump();
    }
    // Every failure ends in exactly one warning.
    EXPECT_EQ(logs_->count(log::Level::warn, "oauth refresh failed for " + id + "(instance="), c.expect_token ? 0u : 1u)
        << logs_->dump();
    for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), ::testing::Not(::testing::HasSubstr("SECRET")));
  }
}

TEST_F(OAuthTokensTest, StoreWriteFailureAndMissingEndpoint) {
  // Exchanged, but the store refuses the result.
  auto refusing = open_store(std::nullopt, secrets::PlainSecrets::refused);
  put_file(std::nullopt, token("old", kNow + 10));
  fake_.script("POST", kExchangePath, ok({{"access_token", "at-SECRET-new"}}));
  EXPECT_FALSE(get_valid("gmail", refusing, std::nullopt));
  EXPECT_TRUE(
      logs_->contains("oauth refresh failed for gmail(instance=None): failed to write oauth token to SecretStore: "
                      "failed to set secret: "))
      << logs_->dump();
  EXPECT_EQ(json::parse(read_text(file_of(std::nullopt))), token("old", kNow + 10));

  // A build without the endpoint never sends anything.
  fake_.clear_requests();
  connect::testing::set_token_exchange_base_url(std::string());
  EXPECT_FALSE(get_valid("gmail", store_, std::nullopt));
  EXPECT_TRUE(logs_->contains(
      "oauth refresh failed for gmail(instance=None): token exchange endpoint is not configured in this build"));
  EXPECT_EQ(fake_.requests().size(), 0u);

  // Nothing listens there: the client's error.
  connect::testing::set_token_exchange_base_url(std::string("http://127.0.0.1:1"));
  EXPECT_FALSE(get_valid("gmail", store_, std::nullopt));
  EXPECT_TRUE(logs_->contains("oauth refresh failed for gmail(instance=None): Couldn't connect to server"))
      << logs_->dump();
  for (const auto& line : logs_->lines()) EXPECT_THAT(line.text(), ::testing::Not(::testing::HasSubstr("SECRET")));
}

TEST_F(OAuthTokensTest, ConcurrentCallersShareOneExchange) {
  put(std::string("work"), token("old", kNow - 5));
  FakeReply reply = ok({{"access_token", "at-SECRET-new"}, {"refresh_token", "rt-SECRET-2"}, {"expires_in", 3600}});
  reply.hold = "exchange";
  fake_.script("POST", kExchangePath, reply);

  constexpr int kCallers = 10;
  std::vector<runtime::JoinHandle<std::optional<std::string>>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(rt_->spawn("caller", get_valid_oauth_token(client_, "gmail", store_, std::string("work"))));
  ASSERT_TRUE(fake_.wait_waiting("exchange", 1, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the others line up behind it
  fake_.release("exchange");
  for (auto& c : callers) EXPECT_EQ(run(c.join()), "at-SECRET-new");
  EXPECT_EQ(fake_.count("POST", kExchangePath), 1u);
  EXPECT_EQ(stored(std::string("work"))->value("vistrel_refresh_gen", 0), 1);
  EXPECT_EQ(connections::oauth_gen_highwater_get(data_, "gmail:work"), 1u);
}

}  // namespace
