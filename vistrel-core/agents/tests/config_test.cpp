// The agent's provider files: the merge as a table, the written files against golden copies,
// their modes, concurrent writers, and the gateway's model list with its fallback.
#include "vistrel/agents/config.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"

namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

const ojson kGatewayList = ojson::array({ojson{{"id", "g1"}}});

ojson merge(std::optional<std::string> current, va::PiConfigArgs args, bool* corrupt = nullptr) {
  std::optional<std::string_view> text;
  if (current) text = *current;
  auto r = va::merge_models_json(text, args, kGatewayList);
  if (corrupt) *corrupt = r.corrupt;
  return r.doc;
}

va::PiConfigArgs cfg(std::optional<std::string> provider, std::optional<std::string> model,
                     std::optional<std::string> url = std::nullopt, std::optional<std::string> key = std::nullopt) {
  va::PiConfigArgs a;
  a.gateway_base_url = "https://gw.example/v1";
  a.api_key = std::move(key);
  a.provider = std::move(provider);
  a.model = std::move(model);
  a.provider_url = std::move(url);
  return a;
}

std::string dump(const ojson& v) { return vistrel::core::to_json_text(v); }

TEST(ModelsMerge, ProviderTableAndTheUsersEdits) {
  const std::string gateway_no_key =
      R"({"api":"openai-completions","apiKey":"VISTREL_API_KEY","authHeader":true,"baseUrl":"https://gw.example/v1","models":[{"id":"g1"}]})";
  const std::string m_entry =
      R"({"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m","input":["text","image"],"maxTokens":4096,"name":"m"})";
  const std::string n_entry =
      R"({"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"n","input":["text","image"],"maxTokens":4096,"name":"n"})";
  struct Case {
    const char* name;
    std::optional<std::string> current;
    va::PiConfigArgs args;
    std::string providers;  // the "providers" member after the merge, compact and sorted
    bool corrupt = false;
  };
  const Case cases[] = {
      {"no file, gateway run", std::nullopt, cfg(std::nullopt, "auto"), "{\"vistrel\":" + gateway_no_key + "}"},
      {"token as key", std::nullopt, cfg("vistrel", "auto", std::nullopt, "tok"),
       R"({"vistrel":{"api":"openai-completions","apiKey":"tok","authHeader":true,"baseUrl":"https://gw.example/v1","models":[{"id":"g1"}]}})"},
      {"no file, anthropic", std::nullopt, cfg("anthropic", "m"),
       R"({"anthropic-byok":{"api":"anthropic-messages","apiKey":"ANTHROPIC_API_KEY","baseUrl":"https://api.anthropic.com","models":[)" +
           m_entry + "]}}"},
      {"openai default url", std::nullopt, cfg("openai", "m"),
       R"({"openai-byok":{"api":"openai-completions","apiKey":"OPENAI_API_KEY","baseUrl":"https://api.openai.com/v1","models":[)" +
           m_entry + "]}}"},
      {"chatgpt keeps its url", std::nullopt, cfg("openai-chatgpt", "m", "https://other.example"),
       R"({"openai-chatgpt":{"api":"openai-codex-responses","apiKey":"OPENAI_CHATGPT_TOKEN","baseUrl":"https://other.example","models":[)" +
           m_entry + "]}}"},
      {"ollama", std::nullopt, cfg("ollama", "m"),
       R"({"ollama":{"api":"openai-completions","apiKey":"ollama","baseUrl":"http://127.0.0.1:11434/v1","models":[)" +
           m_entry + "]}}"},
      {"custom without url: skipped", std::nullopt, cfg("custom", "m"), "{}"},
      {"custom with url", std::nullopt, cfg("custom", "m", "http://10.0.0.2/v1"),
       R"({"custom":{"api":"openai-completions","apiKey":"CUSTOM_API_KEY","baseUrl":"http://10.0.0.2/v1","models":[)" +
           m_entry + "]}}"},
      {"pi with a model: gateway only (pi is skipped without a url)", std::nullopt, cfg("pi", "m"),
       "{\"vistrel\":" + gateway_no_key + "}"},
      {"vistrel with a model: gateway only", std::nullopt, cfg("vistrel", "m"), "{\"vistrel\":" + gateway_no_key + "}"},
      {"same model twice, a second one appended", R"({"providers":{"ollama":{"models":[{"id":"m"}],"x":1}}})",
       cfg("ollama", "n"),
       R"({"ollama":{"api":"openai-completions","apiKey":"ollama","baseUrl":"http://127.0.0.1:11434/v1","models":[{"id":"m"},)" +
           n_entry + R"(],"x":1}})"},
      {"user's url and key survive, api is reset",
       R"({"providers":{"openai-byok":{"api":"x","apiKey":"MY_KEY","baseUrl":"https://mine.example","models":[{"id":"m"}]}}})",
       cfg("openai", "m"),
       R"({"openai-byok":{"api":"openai-completions","apiKey":"MY_KEY","baseUrl":"https://mine.example","models":[{"id":"m"}]}})"},
      {"a given url replaces the user's, an empty key is replaced",
       R"({"providers":{"openai-byok":{"apiKey":"","baseUrl":"https://mine.example","models":"no"}}})",
       cfg("openai", "m", "https://given.example"),
       R"({"openai-byok":{"api":"openai-completions","apiKey":"OPENAI_API_KEY","baseUrl":"https://given.example","models":[)" +
           m_entry + "]}}"},
      {"a non-object entry is left alone", R"({"providers":{"ollama":7}})", cfg("ollama", "m"), R"({"ollama":7})"},
      {"gateway entry replaced whole", R"({"providers":{"vistrel":{"mine":true}},"other":1})",
       cfg(std::nullopt, std::nullopt), "{\"vistrel\":" + gateway_no_key + "}"},
      {"top-level array", "[1,2]", cfg("ollama", "m"),
       R"({"ollama":{"api":"openai-completions","apiKey":"ollama","baseUrl":"http://127.0.0.1:11434/v1","models":[)" +
           m_entry + "]}}"},
      {"providers a string", R"({"providers":"x"})", cfg("ollama", "m"),
       R"({"ollama":{"api":"openai-completions","apiKey":"ollama","baseUrl":"http://127.0.0.1:11434/v1","models":[)" +
           m_entry + "]}}"},
      {"not JSON", "{oops", cfg("custom", "m"), "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool corrupt = false;
    const auto doc = merge(c.current, c.args, &corrupt);
    EXPECT_EQ(dump(doc["providers"]), c.providers);
    EXPECT_EQ(corrupt, c.corrupt);
  }
  // Other top-level members survive.
  EXPECT_EQ(merge(R"({"providers":{},"other":{"b":1}})", cfg(std::nullopt, std::nullopt))["other"], ojson({{"b", 1}}));
}

TEST(GatewayModels, EntriesChoiceAndProviderNames) {
  struct Case {
    ojson element;
    std::string entry;
  };
  const Case cases[] = {
      {ojson{{"id", "x"}, {"context_window", -5}, {"intelligence", "highest"}},
       R"({"contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"x","input":["text","image"],"maxTokens":32000,"name":"x","reasoning":true})"},
      {ojson{{"id", "y"}, {"name", "Why"}, {"context_window", 9000}, {"intelligence", "standard"}},
       R"({"contextWindow":9000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"y","input":["text","image"],"maxTokens":32000,"name":"Why","reasoning":false})"},
      {ojson{{"id", 5}, {"context_window", 1.5}},
       R"({"contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"","input":["text","image"],"maxTokens":32000,"name":"","reasoning":false})"},
      {ojson("not an object"),
       R"({"contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"","input":["text","image"],"maxTokens":32000,"name":"","reasoning":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(va::gateway_model_entry(c.element)), c.entry);

  using L = std::vector<std::string>;
  EXPECT_EQ(va::choose_allowed_model("M", L{"A", "B"}), std::make_pair(std::string("A"), true));
  EXPECT_EQ(va::choose_allowed_model("M", L{"A", "auto"}), std::make_pair(std::string("auto"), true));
  EXPECT_EQ(va::choose_allowed_model("M", L{"auto"}), std::make_pair(std::string("M"), false));
  EXPECT_EQ(va::choose_allowed_model("M", L{}), std::make_pair(std::string("M"), false));
  EXPECT_EQ(va::choose_allowed_model("auto", L{"A"}), std::make_pair(std::string("auto"), false));
  EXPECT_EQ(va::choose_allowed_model("B", L{"A", "B"}), std::make_pair(std::string("B"), false));

  EXPECT_EQ(va::pi_provider_for_preset("native-ollama"), "ollama");
  EXPECT_EQ(va::pi_provider_for_preset("vistrel-cloud"), "vistrel");
  EXPECT_EQ(va::pi_provider_for_preset("pi"), "vistrel");
  EXPECT_EQ(va::pi_provider_for_preset("openai-chatgpt"), "openai-chatgpt");
  EXPECT_EQ(va::pi_provider_for_preset("Anthropic"), std::nullopt);
  EXPECT_EQ(va::pi_provider_for_preset("vistrel"), std::nullopt);
  EXPECT_EQ(va::pi_provider_for_preset(std::nullopt), std::nullopt);
}

class AgentConfigFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new vt::CloudStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void SetUp() override {
    home_ = std::make_unique<vt::TempHome>();
    auto rt = vistrel::runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    stub_->script(ojson::array({"ok"}));
  }
  ojson fetch(std::string base, std::optional<std::string> key = std::nullopt) {
    auto r = rt_->block_on(va::fetch_gateway_models(std::move(base), std::move(key)));
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  void write_config(va::PiConfigArgs args) {
    auto r = rt_->block_on(va::write_pi_config(std::move(args)));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().to_string();
  }
  fs::path agent_dir() const { return home_->home / ".pi" / "agent"; }
  std::string read(const fs::path& p) const { return vistrel::core::read_whole_file(p).bytes; }
  static std::string golden(std::string_view name) {
    const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
    return vistrel::core::read_whole_file(fs::path(src ? src : ".") / "vistrel-core/agents/tests/golden" / name).bytes;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  static vt::CloudStub* stub_;
  std::unique_ptr<vt::TempHome> home_;
  std::unique_ptr<vistrel::runtime::Runtime> rt_;
};

vt::CloudStub* AgentConfigFiles::stub_ = nullptr;

TEST_F(AgentConfigFiles, GatewayRepliesAndTheFallback) {
  const std::string fallback = dump(va::fallback_models());
  struct Case {
    ojson script;
    std::string models;
  };
  const Case cases[] = {
      {"ok", dump(ojson::array(
                 {va::gateway_model_entry(ojson{
                      {"id", "model-a"}, {"name", "Model A"}, {"intelligence", "high"}, {"context_window", 200000}}),
                  va::gateway_model_entry(ojson{{"id", "model-b"}})}))},
      {"empty", "[]"},
      {"401", fallback},
      {"500", fallback},
      {"not_json", fallback},
      {"no_data", fallback},
      {ojson{{"status", 200}, {"body", R"({"data":{}})"}}, fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    stub_->script(ojson::array({c.script}));
    EXPECT_EQ(dump(fetch(stub_->gateway() + "//")), c.models);
  }
  // One slash before "models"; the key as a bearer token, and none without a key.
  stub_->script(ojson::array({"ok"}));
  fetch(stub_->gateway() + "//", "tok");
  fetch(stub_->gateway());
  const auto seen = stub_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["path"], "/v1/models");
  EXPECT_EQ(seen[0]["authorization"], "Bearer tok");
  EXPECT_TRUE(seen[1]["authorization"].is_null());
}

TEST_F(AgentConfigFiles, ASlowOrPlainRemoteGatewayGivesTheFallback) {
  stub_->script(ojson::array({"slow"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dump(fetch(stub_->gateway())), dump(va::fallback_models()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
  // Plain http to another machine would carry the token in the clear: not asked at all.
  EXPECT_EQ(dump(fetch("http://gateway.example/v1", "tok")), dump(va::fallback_models()));
}

TEST_F(AgentConfigFiles, GoldenFilesModesAndTheAuthFile) {
  ::umask(022);
  fs::create_directories(agent_dir());
  vistrel::core::write_file_atomic(agent_dir() / "auth.json", R"({"other":{"k":1}})");
  fs::permissions(agent_dir() / "auth.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto args = cfg("vistrel", "model-a", std::nullopt, "tok");
  args.gateway_base_url = "http://127.0.0.1:" + std::to_string(stub_->port()) + "/v1";
  write_config(args);
  std::string models = read(agent_dir() / "models.json");
  const auto at = models.find(std::to_string(stub_->port()));
  ASSERT_NE(at, std::string::npos);
  models.replace(at, std::to_string(stub_->port()).size(), "PORT");
  EXPECT_EQ(models, golden("models_gateway.json"));
  EXPECT_EQ(read(agent_dir() / "auth.json"), golden("auth.json"));
  EXPECT_EQ(mode_of(agent_dir() / "models.json"), 0600u);
  EXPECT_EQ(mode_of(agent_dir() / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(agent_dir()), 0700u);

  // Without a token: the variable's name as the key, auth.json untouched.
  const auto before = read(agent_dir() / "auth.json");
  write_config(cfg(std::nullopt, std::nullopt));
  EXPECT_NE(read(agent_dir() / "models.json").find(R"("apiKey": "VISTREL_API_KEY")"), std::string::npos);
  EXPECT_EQ(read(agent_dir() / "auth.json"), before);
}

TEST_F(AgentConfigFiles, ACorruptFileIsKeptBesideTheNewOne) {
  fs::create_directories(agent_dir());
  std::ofstream(agent_dir() / "models.json") << "{my providers, half edited";
  write_config(cfg("ollama", "m"));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(agent_dir())) {
    if (e.path().filename().string().starts_with("models.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(read(e.path()), "{my providers, half edited");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_NE(read(agent_dir() / "models.json").find("\"ollama\""), std::string::npos);
}

TEST_F(AgentConfigFiles, TwoConcurrentWritersBothSurvive) {
  auto both = [this]() -> boost::asio::awaitable<bool> {
    std::vector<vistrel::runtime::JoinHandle<std::expected<void, va::AgentError>>> runs;
    for (int i = 0; i < 8; ++i) {
      runs.push_back(vistrel::runtime::spawn(
          fmt::format("w{}", i), va::write_pi_config(cfg(i % 2 ? "ollama" : "openai", fmt::format("m{}", i)))));
    }
    bool ok = true;
    for (auto& r : runs) {
      auto done = co_await r.join();
      ok = ok && done.has_value() && done->has_value();
    }
    co_return ok;
  };
  auto r = rt_->block_on(both());
  ASSERT_TRUE(r.has_value() && *r);
  const auto doc = ojson::parse(read(agent_dir() / "models.json"));
  EXPECT_EQ(doc["providers"]["ollama"]["models"].size(), 4u);
  EXPECT_EQ(doc["providers"]["openai-byok"]["models"].size(), 4u);
}

TEST_F(AgentConfigFiles, NoHomeAndLinksAreRefused) {
  fs::create_directories(home_->home / "elsewhere");
  fs::create_symlink(home_->home / "elsewhere", home_->home / ".pi");
  auto r = rt_->block_on(va::write_pi_config(cfg("ollama", "m")));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_NE(r->error().to_string().find("symbolic link"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(home_->home / "elsewhere"));

  ::unsetenv("HOME");
  const auto no_home = va::pi_agent_dir();
  ::setenv("HOME", home_->home.c_str(), 1);
  // The password database still knows root's home; only a process without one fails.
  if (!no_home) {
    EXPECT_EQ(no_home.error().to_string(), "could not find home directory");
  }
}

}  // namespace
