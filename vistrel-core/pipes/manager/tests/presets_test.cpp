// AI presets from store.bin (its default creation, ids and aliases, the sealed and broken forms)
// and the ChatGPT sign-in's token: found in the secret store or its file, refreshed against the
// cloud stand-in, stored back.
#include "vistrel/pipes/presets.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/db/pool.hpp"
#include "vistrel/pipes/chatgpt_token.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "runs_support.hpp"

namespace vp = vistrel::pipes;
namespace vt = vistrel::agents::testing;
namespace vr = vistrel::runtime;
namespace vs = vistrel::secrets;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace pipes_presets_test {

using pipes_runs_test::mode_of;
using pipes_runs_test::read_text;
using pipes_runs_test::write_text;

// 2026-03-14 08:00:00 UTC on the runtime's clock.
constexpr std::uint64_t kNow = 1773475200;

class Presets : public pipes_runs_test::StubSuite {
 protected:
  void SetUp() override {
    make_home();
    store_ = home_->data / "store.bin";
    clock_ = std::make_shared<vr::VirtualClock>(vr::Instant{} + 1h, vr::SystemTime{} + std::chrono::seconds(kNow));
    rt_ = std::move(*vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4, .clock = clock_}));
    keychain_ = std::make_shared<vs::platform::ScriptedBackend>();
    vs::testing::reset_keychain(keychain_);
    stub_->script_oauth(json::array({"ok"}));
  }
  void TearDown() override {
    if (pool_) pool_->close();
    pool_.reset();
    rt_.reset();
    vs::testing::reset_keychain();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    auto r = rt_->block_on(std::move(a));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::optional<vp::ResolvedPreset> resolve(std::string id, vp::PresetSources sources = {}) {
    if (sources.oauth.token_url.empty()) sources.oauth.token_url = stub_->token_url();
    return run(vp::resolve_preset(pipes_, std::move(id), std::move(sources)));
  }
  void write_presets(const json& presets) { write_text(store_, json{{"settings", {{"aiPresets", presets}}}}.dump()); }

  // The engine's secret store over <data>/db.sqlite, with or without the store key.
  std::shared_ptr<vs::SecretStore> secret_store(bool with_key) {
    if (!pool_) {
      vistrel::db::PoolOptions o;
      o.path = (home_->data / "db.sqlite").string();
      o.open.create = true;
      o.max_connections = 2;
      pool_ = *run(vistrel::db::ConnectionPool::create(o));
    }
    auto key = with_key ? vs::keychain_get_or_create_key() : std::nullopt;
    if (with_key) {
      EXPECT_TRUE(key.has_value());
    }
    return *run(vs::SecretStore::open(pool_, key));
  }
  std::optional<std::string> token(std::shared_ptr<vs::SecretStore> store) {
    vp::ChatGptOAuthOptions o;
    o.token_url = stub_->token_url();
    return run(vp::get_chatgpt_token(std::move(store), home_->data, o));
  }
  static json record(std::string access, std::optional<std::int64_t> expires_at, bool with_refresh = true) {
    json r{{"access_token", std::move(access)}, {"account", "kept"}};
    if (with_refresh) r["refresh_token"] = "old-refresh";
    if (expires_at) r["expires_at"] = *expires_at;
    return r;
  }
  std::vector<json> token_requests() {
    std::vector<json> out;
    for (const auto& r : stub_->requests()) {
      if (r["path"] == "/oauth/token") out.push_back(r);
    }
    return out;
  }

  fs::path store_;
  std::shared_ptr<vr::VirtualClock> clock_;
  std::unique_ptr<vr::Runtime> rt_;
  std::shared_ptr<vs::platform::ScriptedBackend> keychain_;
  std::shared_ptr<vistrel::db::ConnectionPool> pool_;
};

TEST_F(Presets, MissingStoreIsCreatedWithTheDefaultsOnce) {
  vistrel::testing::ScopedLogCapture logs;
  EXPECT_EQ(vp::list_preset_ids(pipes_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(store_));  // listing never creates it

  const auto chat = resolve("default");
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(*chat, (vp::ResolvedPreset{"claude-sonnet-4-5", "vistrel", {}, {}, {}}));
  EXPECT_EQ(mode_of(store_), 0600u);
  EXPECT_EQ(logs->count("created store.bin with default presets (chat: sonnet, pipes: haiku)"), 1u);
  EXPECT_EQ(read_text(store_), vp::default_preset_store_text());
  EXPECT_EQ(json::parse(read_text(store_)), json::parse(R"({"settings":{"aiPresets":[
              {"id":"chat","model":"claude-sonnet-4-5","provider":"vistrel-cloud","defaultPreset":true,"maxContextChars":200000},
              {"id":"pipes","model":"claude-haiku-4-5","provider":"vistrel-cloud","defaultPreset":false,"maxContextChars":200000}]}})"));
  EXPECT_NE(read_text(store_).find("\n  \"settings\""), std::string::npos);  // two-space indent

  EXPECT_EQ(resolve("auto")->model, "claude-sonnet-4-5");
  EXPECT_EQ(resolve("pipes")->model, "claude-haiku-4-5");
  EXPECT_EQ(vp::list_preset_ids(pipes_), (std::vector<std::string>{"chat", "pipes"}));
  EXPECT_EQ(logs->count("created store.bin"), 1u);

  // The application's own file is never replaced.
  write_presets(json::array({{{"id", "mine"}, {"model", "m"}}}));
  const auto before = read_text(store_);
  EXPECT_FALSE(vp::create_default_preset_store(store_));
  EXPECT_EQ(read_text(store_), before);
  for (const auto& e : fs::directory_iterator(home_->data))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);

  // A pipes folder without a parent has no store.
  EXPECT_EQ(run(vp::resolve_preset("pipes", "default")), std::nullopt);
}

TEST_F(Presets, IdsAliasesDuplicatesAndMemberTypes) {
  write_presets(json::parse(R"([
    {"id":"a","model":"m-a","provider":"native-ollama","url":"","apiKey":"","prompt":"Be brief."},
    {"id":"a","model":"second-a"},
    {"id":"x","model":"m-x","provider":"something-else","url":"http://h/v1","apiKey":"k"},
    {"id":"pi-agent","model":"m-pi"},
    {"id":"nomodel","provider":"openai"},
    {"id":"num","model":5,"provider":7},
    "not a preset",
    {"model":"no-id","defaultPreset":"true"},
    {"id":"c","model":"m-c","provider":"custom","defaultPreset":false}
  ])"));
  struct Case {
    std::string id;
    std::optional<vp::ResolvedPreset> want;
  };
  const Case cases[] = {
      {"a", vp::ResolvedPreset{"m-a", "ollama", {}, {}, "Be brief."}},
      {"x", vp::ResolvedPreset{"m-x", {}, "http://h/v1", "k", {}}},
      {"pi-agent", vp::ResolvedPreset{"m-pi", {}, {}, {}, {}}},
      {"c", vp::ResolvedPreset{"m-c", "custom", {}, {}, {}}},
      {"A", {}},
      {"nomodel", {}},
      {"num", {}},
      {"missing", {}},
      // Nothing is marked as the default (a text "true" is no mark).
      {"default", {}},
      {"auto", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.id), c.want) << c.id;
  EXPECT_EQ(vp::list_preset_ids(pipes_), (std::vector<std::string>{"a", "a", "x", "pi-agent", "nomodel", "num", "c"}));

  // "pi-agent" prefers the preset "vistrel-cloud".
  write_presets(json::parse(R"([{"id":"pi-agent","model":"m-pi"},{"id":"vistrel-cloud","model":"m-vc","provider":"pi"},
                                {"id":"d","model":"m-d","defaultPreset":true}])"));
  EXPECT_EQ(resolve("pi-agent"), (vp::ResolvedPreset{"m-vc", "vistrel", {}, {}, {}}));
  EXPECT_EQ(resolve("default")->model, "m-d");

  // Presets without ids list nothing.
  write_presets(json::parse(R"([{"model":"m"},{"id":3,"model":"m"}])"));
  EXPECT_EQ(vp::list_preset_ids(pipes_), std::vector<std::string>{});
}

TEST_F(Presets, StoreFormsSealedBrokenAndBlank) {
  vistrel::testing::ScopedLogCapture logs;
  const std::string warning =
      "store.bin is encrypted but keychain key is unavailable; pipe preset resolution will fail. Open the app once or "
      "disable store encryption.";
  EXPECT_EQ(vp::read_settings_store_json(store_), std::nullopt);  // missing
  for (std::string_view blank : {"", " \t\r\n"}) {
    write_text(store_, blank);
    EXPECT_EQ(vp::read_settings_store_json(store_), json::object());
    EXPECT_EQ(resolve("default"), std::nullopt);
    EXPECT_EQ(read_text(store_), blank);  // present: not replaced by the defaults
  }
  write_text(store_, "not json {");
  EXPECT_EQ(vp::read_settings_store_json(store_), std::nullopt);
  EXPECT_EQ(resolve("default"), std::nullopt);
  write_text(store_, R"({"settings":{"aiPresets":{"id":"a"}}})");
  EXPECT_EQ(vp::list_preset_ids(pipes_), std::vector<std::string>{});
  EXPECT_FALSE(logs->contains(warning));

  // Sealed with the store key: readable while the key is there.
  const json doc{
      {"settings", {{"aiPresets", json::array({{{"id", "s"}, {"model", "m-s"}, {"defaultPreset", true}}})}}}};
  ASSERT_TRUE(vs::keychain_get_or_create_key().has_value());
  auto sealed = vs::write_settings_store_file(store_, doc, true);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
  ASSERT_EQ(read_text(store_).substr(0, 8), "VLSTORE1");
  EXPECT_EQ(resolve("default")->model, "m-s");
  EXPECT_FALSE(logs->contains(warning));

  // The key is gone: the warning and no preset.
  keychain_->stored.reset();
  keychain_->is_available = false;
  vs::testing::reset_keychain(keychain_);
  EXPECT_EQ(resolve("default"), std::nullopt);
  EXPECT_EQ(vp::list_preset_ids(pipes_), std::vector<std::string>{});
  EXPECT_GE(logs->count(vistrel::log::Level::warn, warning), 1u);
}

TEST_F(Presets, ChatGptTokenFromTheSecretStore) {
  vistrel::testing::ScopedLogCapture logs;
  auto store = secret_store(true);
  const auto now = static_cast<std::int64_t>(kNow);
  auto stored = [&] { return *run(store->get_json(std::string(vp::kChatGptSecretKey))); };

  // Valid for two hours: no request, nothing written.
  ASSERT_TRUE(run(store->set_json("oauth:chatgpt", record("a1", now + 7200))).has_value());
  const auto updated_before = *run(store->get_updated_at("oauth:chatgpt"));
  EXPECT_EQ(token(store), "a1");
  EXPECT_TRUE(token_requests().empty());
  EXPECT_EQ(*run(store->get_updated_at("oauth:chatgpt")), updated_before);

  // 30 s left: refreshed; the answer without a refresh token keeps the old one.
  stub_->script_oauth(json::array({"no_expires"}));
  ASSERT_TRUE(run(store->set_json("oauth:chatgpt", record("a1", now + 30))).has_value());
  EXPECT_EQ(token(store), "fresh-access");
  auto after = stored();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, (json{{"access_token", "fresh-access"},
                          {"account", "kept"},
                          {"expires_at", now + 3600},
                          {"refresh_token", "old-refresh"}}));
  const auto reqs = token_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  EXPECT_EQ(
      reqs[0]["body"],
      R"({"client_id":")" + vp::default_chatgpt_client_id() +
          R"(","grant_type":"refresh_token","refresh_token":"old-refresh","scope":"openid profile email offline_access"})");
  EXPECT_EQ(vp::default_chatgpt_client_id().size(), 28u);

  // No expiry: refreshed on every call; the answer's expires_in and refresh token are taken.
  stub_->script_oauth(json::array({"ok"}));
  ASSERT_TRUE(run(store->set_json("oauth:chatgpt", record("a1", std::nullopt))).has_value());
  EXPECT_EQ(token(store), "fresh-access");
  EXPECT_EQ((*stored())["expires_at"], now + 7200);
  EXPECT_EQ((*stored())["refresh_token"], "fresh-refresh");
  EXPECT_EQ(token(store), "fresh-access");
  EXPECT_EQ(token_requests().size(), 1u);  // now valid for two hours

  // The endpoint refuses: the error with its status, the record stored back as it was.
  stub_->script_oauth(json::array({"401"}));
  ASSERT_TRUE(run(store->set_json("oauth:chatgpt", record("stale", now - 10))).has_value());
  EXPECT_EQ(token(store), "stale");
  EXPECT_EQ(logs->count(vistrel::log::Level::error, "ChatGPT token refresh failed (401 Unauthorized)"), 1u);
  EXPECT_EQ(*stored(), record("stale", now - 10));

  // Expired without a refresh token: no request, no message, the stale token.
  logs->clear();
  stub_->script_oauth(json::array({"ok"}));
  ASSERT_TRUE(run(store->set_json("oauth:chatgpt", record("stale", now - 10, false))).has_value());
  EXPECT_EQ(token(store), "stale");
  EXPECT_TRUE(token_requests().empty());
  for (const auto& l : logs->find("ChatGPT")) ADD_FAILURE() << l.text();

  // Unreachable endpoint: the request error, the old token.
  ASSERT_TRUE(run(store->set_json("oauth:chatgpt", record("old", now - 10))).has_value());
  vp::ChatGptOAuthOptions dead;
  dead.token_url = "http://127.0.0.1:1/oauth/token";
  EXPECT_EQ(run(vp::get_chatgpt_token(store, home_->data, dead)), "old");
  EXPECT_EQ(logs->count("ChatGPT token refresh request failed: "), 1u);

  // No token text ever reaches the log.
  for (const auto& l : logs->lines()) {
    for (const char* secret : {"old-refresh", "fresh-access", "fresh-refresh", "stale"}) {
      EXPECT_EQ(l.text().find(secret), std::string::npos) << l.text();
    }
  }
}

TEST_F(Presets, ChatGptTokenFromTheFileWhenTheStoreHasNone) {
  vistrel::testing::ScopedLogCapture logs;
  const auto file = home_->data / "chatgpt-oauth.json";
  const auto now = static_cast<std::int64_t>(kNow);

  // Neither store nor file.
  EXPECT_EQ(token(nullptr), std::nullopt);
  EXPECT_FALSE(fs::exists(home_->data / "db.sqlite"));

  // A sealed secret the engine's keyless store cannot open: the debug line, then the file.
  auto sealed = secret_store(true);
  ASSERT_TRUE(run(sealed->set_json("oauth:chatgpt", record("from-secret", now + 7200))).has_value());
  auto keyless = secret_store(false);
  write_text(file, record("from-file", now + 7200).dump(2));
  EXPECT_EQ(token(keyless), "from-file");
  EXPECT_EQ(logs->count(vistrel::log::Level::debug, "ChatGPT OAuth token not found in secrets store"), 1u);

  // An expiring file record is refreshed and written back pretty-printed, 0600.
  ::chmod(file.c_str(), 0644);
  write_text(file, record("from-file", now + 10).dump(2));
  EXPECT_EQ(token(nullptr), "fresh-access");
  EXPECT_EQ(mode_of(file), 0600u);
  const auto text = read_text(file);
  EXPECT_EQ(json::parse(text)["expires_at"], now + 7200);
  EXPECT_EQ(text, json::parse(text).dump(2));
  // Never copied into the secret store.
  EXPECT_EQ((*run(sealed->get_json("oauth:chatgpt")))->at("access_token"), "from-secret");

  // A file that is not JSON: none.
  write_text(file, "{");
  EXPECT_EQ(token(nullptr), std::nullopt);
}

TEST_F(Presets, ChatGptPresetTakesTheSignInToken) {
  write_presets(json::parse(R"([{"id":"gpt","model":"gpt-5","provider":"openai-chatgpt"},
                                {"id":"gpt-key","model":"gpt-5","provider":"openai-chatgpt","apiKey":"own"}])"));
  write_text(home_->data / "chatgpt-oauth.json", record("signed-in", static_cast<std::int64_t>(kNow) + 7200).dump(2));
  EXPECT_EQ(resolve("gpt"), (vp::ResolvedPreset{"gpt-5", "openai-chatgpt", {}, "signed-in", {}}));
  EXPECT_EQ(resolve("gpt-key")->api_key, "own");
  fs::remove(home_->data / "chatgpt-oauth.json");
  EXPECT_EQ(resolve("gpt")->api_key, std::nullopt);
}

}  // namespace pipes_presets_test
