#pragma once
// The agent suites' kit: a temporary home and data folder, the fake agent's script and records,
// and the cloud API stand-in on a free loopback port.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vistrel/agents/executor.hpp"
#include "vistrel/core/process.hpp"

namespace vistrel::agents::testing {

std::filesystem::path fake_pi();
std::filesystem::path fake_bun();
std::filesystem::path make_temp_dir(std::string_view tag);

// HOME and VISTREL_DATA_DIR point at fresh folders while it lives.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  std::filesystem::path home;
  std::filesystem::path data;

 private:
  std::optional<std::string> old_home_, old_data_;
};

// ./fake-pi.json of a run folder: {"attempts": steps}.
void write_script(const std::filesystem::path& dir, const nlohmann::json& steps);
int attempts_started(const std::filesystem::path& dir);
nlohmann::json read_record(const std::filesystem::path& dir, int attempt);  // 1-based

class CloudStub {
 public:
  CloudStub();
  std::uint16_t port() const { return port_; }
  std::string gateway() const;  // "http://127.0.0.1:<port>/v1"
  void script(const nlohmann::json& replies);
  // The replies of POST /oauth/token, in turn (the last repeats); also clears the requests seen.
  void script_oauth(const nlohmann::json& replies);
  std::string token_url() const;  // "http://127.0.0.1:<port>/oauth/token"
  nlohmann::json requests() const;

 private:
  std::optional<core::Child> child_;
  std::uint16_t port_ = 0;
};

// An executor over the fake agent (run directly) and the given gateway.
PiExecutorOptions fake_options(std::string gateway);

}  // namespace vistrel::agents::testing
