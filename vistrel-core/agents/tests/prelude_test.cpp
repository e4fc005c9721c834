// The shell prelude under bash with Debian's curl, against two loopback echo servers: the key
// and the session header go only to the local API, never anywhere a call can be turned.
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vistrel/agents/files.hpp"
#include "vistrel/agents/testing/kit.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/process.hpp"

namespace va = vistrel::agents;
namespace vt = vistrel::agents::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kKey = "key-7f3a";

class EchoServer {
 public:
  EchoServer() {
    const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
    vistrel::core::Command cmd("/usr/bin/python3");
    cmd.arg((fs::path(src ? src : ".") / "vistrel-core/agents/testing/echo_server.py").string())
        .stdout_to(vistrel::core::Stdio::pipe());
    auto child = vistrel::core::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().to_string());
    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port = std::stoi(line);
    child_.emplace(std::move(*child));
  }
  json seen() const {
    vistrel::core::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/__seen";
    req.timeout = std::chrono::seconds(5);
    auto r = vistrel::core::curl_http_client()->send(req);
    return r ? json::parse(r->body) : json();
  }
  int port = 0;

 private:
  std::optional<vistrel::core::Child> child_;
};

class Prelude : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new EchoServer();
    other_ = new EchoServer();
  }
  static void TearDownTestSuite() {
    delete api_;
    delete other_;
  }
  void SetUp() override {
    home_ = std::make_unique<vt::TempHome>();
    auto p = va::write_bash_env_wrapper();
    ASSERT_TRUE(p.has_value());
    prelude_ = *p;
    api_->seen();
    other_->seen();
  }
  // Runs `script` under bash with the prelude, as the agent's shell would.
  std::string bash(const std::string& script, std::map<std::string, std::string> extra = {}) {
    auto env = vistrel::core::Environment::empty();
    env.set("PATH", "/usr/bin:/bin");
    env.set("HOME", home_->home.string());
    env.set("BASH_ENV", prelude_.string());
    env.set("VISTREL_PORT", std::to_string(api_->port));
    env.set("VISTREL_LOCAL_API_KEY", std::string(kKey));
    env.set("VISTREL_SESSION_ID", "sess-1");
    env.set("VISTREL_API_KEY", "cloud-token");
    for (auto& [k, v] : extra) {
      if (v.empty()) {
        env.remove(k);
      } else {
        env.set(k, v);
      }
    }
    vistrel::core::Command cmd("/bin/bash");
    cmd.args({"-c", script}).env(env).cwd(home_->home);
    auto out = vistrel::core::run(cmd, {.timeout = std::chrono::seconds(20)});
    EXPECT_TRUE(out.has_value());
    return out ? out->stdout_data : "";
  }
  std::string api(std::string_view rest) const {
    return "http://localhost:" + std::to_string(api_->port) + std::string(rest);
  }
  std::string other(std::string_view rest) const {
    return "http://127.0.0.1:" + std::to_string(other_->port) + std::string(rest);
  }
  static bool carries_key(const json& seen) {
    for (const auto& r : seen) {
      for (auto& [k, v] : r["headers"].items()) {
        if (v.get<std::string>().find(kKey) != std::string::npos) return true;
      }
    }
    return false;
  }

  static EchoServer* api_;
  static EchoServer* other_;
  std::unique_ptr<vt::TempHome> home_;
  fs::path prelude_;
};

EchoServer* Prelude::api_ = nullptr;
EchoServer* Prelude::other_ = nullptr;

TEST_F(Prelude, LocalCallsCarryTheKeyTheSessionAndThePiiFilter) {
  bash("curl -s '" + api("/search?q=x") + "' >/dev/null", {{"VISTREL_FILTER_PII", "1"}});
  auto seen = api_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/search?q=x&filter_pii=1");
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + std::string(kKey));
  EXPECT_EQ(seen[0]["headers"]["x-vistrel-session"], "sess-1");

  // Other spellings of the local API, with options that take values in between.
  for (const std::string& form :
       {"curl -s -o /dev/null -w '%{http_code}' 127.0.0.1:" + std::to_string(api_->port) + "/search",
        "curl -sS -X POST -H 'Content-Type: application/json' -d '{}' --url '" + api("/search") + "'",
        "curl -s 'http://[::1]:" + std::to_string(api_->port) + "/health' || curl -s '" + api("/health") + "'"}) {
    SCOPED_TRACE(form);
    bash(form + " >/dev/null", {{"VISTREL_FILTER_PII", "1"}});
    seen = api_->seen();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen.back()["headers"]["authorization"], "Bearer " + std::string(kKey));
  }
  EXPECT_EQ(seen.back()["target"], "/health");

  // The cloud token is not in the agent's shell.
  EXPECT_EQ(bash("printf '%s' \"${VISTREL_API_KEY-unset}\""), "unset");
}

TEST_F(Prelude, NoKeyAndNoSessionAddNothing) {
  bash("curl -s '" + api("/search?q=x") + "' >/dev/null", {{"VISTREL_LOCAL_API_KEY", ""}, {"VISTREL_SESSION_ID", ""}});
  const auto seen = api_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
  EXPECT_FALSE(seen[0]["headers"].contains("x-vistrel-session"));
  EXPECT_EQ(seen[0]["target"], "/search?q=x");
}

TEST_F(Prelude, CallsThatCouldCarryTheKeyElsewherePassUntouched) {
  const std::string p = std::to_string(api_->port);
  std::ofstream(home_->home / "other.cfg") << "url = \"" << other("/cfg") << "\"\n";
  std::ofstream(home_->home / ".curlrc") << "proxy = \"" << other("") << "\"\n";
  struct Case {
    std::string script;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      // Another port, and the local address only as text inside another host's URL.
      {"curl -s '" + other("/search?q=x") + "'", {{"VISTREL_FILTER_PII", "1"}}},
      {"curl -s '" + other("/?x=localhost:" + p) + "'", {}},
      {"curl -s '" + other("/?x=http://localhost:" + p + "/search") + "'", {}},
      // A second URL that is not local.
      {"curl -s '" + api("/health") + "' '" + other("/second") + "'", {}},
      {"curl -s '" + api("/a") + "' --next '" + other("/b") + "'", {}},
      // Proxies, resolve overrides, config files.
      {"curl -s -x '" + other("") + "' '" + api("/health") + "'", {}},
      {"curl -s --proxy '" + other("") + "' '" + api("/health") + "'", {}},
      {"curl -s --connect-to localhost:" + p + ":127.0.0.1:" + std::to_string(other_->port) + " '" + api("/health") +
           "'",
       {}},
      {"curl -s --resolve localhost:" + p + ":127.0.0.1 '" + api("/health") + "'", {}},
      {"curl -s -K other.cfg '" + api("/health") + "'", {}},
      {"curl -s --config other.cfg '" + api("/health") + "'", {}},
      // The user information trick: the host is the other server.
      {"curl -s 'http://localhost:" + p + "@127.0.0.1:" + std::to_string(other_->port) + "/x'", {}},
      // A header of the caller's own.
      {"curl -s -H 'Authorization: Bearer mine' '" + api("/health") + "'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    bash(c.script + " >/dev/null 2>&1", c.env);
    const auto at_api = api_->seen();
    const auto at_other = other_->seen();
    EXPECT_FALSE(carries_key(at_api));
    EXPECT_FALSE(carries_key(at_other));
    for (const auto& r : at_api) EXPECT_FALSE(r["headers"].contains("x-vistrel-session"));
    for (const auto& r : at_other) {
      EXPECT_FALSE(r["headers"].contains("x-vistrel-session"));
      EXPECT_EQ(r["target"].get<std::string>().find("filter_pii"), std::string::npos);
    }
  }
}

TEST_F(Prelude, ProxyVariablesAndCurlrcNeverSeeTheKey) {
  // A proxy from the environment or ~/.curlrc would receive the request, header and all.
  std::ofstream(home_->home / ".curlrc") << "proxy = \"" << other("") << "\"\n";
  bash("curl -s '" + api("/health") + "' >/dev/null", {{"http_proxy", other("")}, {"HTTP_PROXY", other("")}});
  EXPECT_TRUE(other_->seen().empty());
  const auto seen = api_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + std::string(kKey));
}

}  // namespace
