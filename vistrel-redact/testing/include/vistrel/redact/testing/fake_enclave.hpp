#pragma once
// Runs vistrel-redact/tests/fixtures/fake_enclave.py for a test and talks to its control endpoints.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::redact::testing {

class FakeEnclave {
 public:
  explicit FakeEnclave(std::string mode = "redact") {
    const char* root = std::getenv("VISTREL_TEST_SOURCE_DIR");
    const std::string script = std::string(root ? root : ".") + "/vistrel-redact/tests/fixtures/fake_enclave.py";
    const std::string dir = dir_.path().string();
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execlp("python3", "python3", script.c_str(), "--dir", dir.c_str(), "--mode", mode.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[1024] = {};
    if (f && std::fgets(line, sizeof line, f)) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      if (doc.is_object()) {
        port_ = doc["port"].get<int>();
        ca_ = doc["ca"].get<std::string>();
        pin_ = doc["pin"].get<std::string>();
        pin_rotated_ = doc["pin_rotated"].get<std::string>();
      }
    }
    if (f) std::fclose(f);
  }
  ~FakeEnclave() { stop(); }
  FakeEnclave(const FakeEnclave&) = delete;
  FakeEnclave& operator=(const FakeEnclave&) = delete;

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool ok() const { return port_ > 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& ca() const { return ca_; }
  const std::string& pin() const { return pin_; }
  const std::string& pin_rotated() const { return pin_rotated_; }

  // The environment a user of the enclave sees, plus `extra`.
  core::EnvReader env(std::map<std::string, std::string, std::less<>> extra = {}) const {
    std::map<std::string, std::string, std::less<>> vars = {{"VISTREL_PRIVACY_FILTER_ENCLAVE", host()},
                                                            {"VISTREL_PRIVACY_FILTER_CA_FILE", ca_},
                                                            {"VISTREL_PRIVACY_FILTER_PIN", pin_}};
    for (auto& [k, v] : extra) vars[k] = v;
    return core::map_env_reader(std::move(vars));
  }

  nlohmann::json stats() const { return call("GET", "/stats", ""); }
  void set_mode(const std::string& mode) const { call("POST", "/control", nlohmann::json{{"mode", mode}}.dump()); }
  void rotate() const { call("POST", "/rotate", "{}"); }

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body) const {
    auto r = core::curl_http_client()->send(core::HttpRequest{.method = method,
                                                              .url = "https://" + host() + path,
                                                              .body = body,
                                                              .timeout = std::chrono::seconds(5),
                                                              .ca_file = ca_});
    if (!r) return nlohmann::json::object();
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  vistrel::testing::TempDir dir_{"fake-enclave", vistrel::testing::TempDir::Env::untouched};
  pid_t pid_ = -1;
  int port_ = 0;
  std::string ca_, pin_, pin_rotated_;
};

}  // namespace vistrel::redact::testing
