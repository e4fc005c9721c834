#include "vistrel/agents/testing/kit.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/paths.hpp"

namespace vistrel::agents::testing {

namespace {
std::optional<std::string> getenv_opt(const char* n) {
  const char* v = std::getenv(n);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* n, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(n, v->c_str(), 1);
  } else {
    ::unsetenv(n);
  }
}
}  // namespace

std::filesystem::path fake_pi() { return getenv_opt("FAKE_PI").value_or("fake-pi"); }
std::filesystem::path fake_bun() { return getenv_opt("FAKE_BUN").value_or("fake-bun"); }

std::filesystem::path make_temp_dir(std::string_view tag) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string("vistrel-") + std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return std::filesystem::canonical(tmpl);
}

TempHome::TempHome()
    : home(make_temp_dir("home")),
      data(make_temp_dir("data")),
      old_home_(getenv_opt("HOME")),
      old_data_(getenv_opt("VISTREL_DATA_DIR")) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VISTREL_DATA_DIR", data.c_str(), 1);
}

TempHome::~TempHome() {
  restore("HOME", old_home_);
  restore("VISTREL_DATA_DIR", old_data_);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::filesystem::remove_all(data, ec);
}

void write_script(const std::filesystem::path& dir, const nlohmann::json& steps) {
  std::ofstream(dir / "fake-pi.json") << nlohmann::json{{"attempts", steps}}.dump();
}

int attempts_started(const std::filesystem::path& dir) {
  auto r = core::read_whole_file(dir / ".fake-pi" / "count");
  return r.error ? 0 : std::atoi(r.bytes.c_str());
}

nlohmann::json read_record(const std::filesystem::path& dir, int attempt) {
  auto r = core::read_whole_file(dir / ".fake-pi" / ("attempt-" + std::to_string(attempt) + ".json"));
  if (r.error) return nullptr;
  return nlohmann::json::parse(r.bytes);
}

CloudStub::CloudStub() {
  const auto stub = getenv_opt("CLOUD_STUB").value_or("cloud_stub.py");
  core::Command cmd("python3");
  cmd.arg(stub).stdout_to(core::Stdio::pipe()).stderr_to(core::Stdio::inherit());
  auto child = core::spawn(cmd);
  if (!child) throw std::runtime_error("cloud stub: " + child.error().to_string());
  std::string line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) throw std::runtime_error("cloud stub did not start");
  child_.emplace(std::move(*child));
}

std::string CloudStub::gateway() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

void CloudStub::script(const nlohmann::json& replies) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/__script";
  req.body = nlohmann::json{{"models", replies}}.dump();
  req.timeout = std::chrono::seconds(5);
  auto r = core::curl_http_client()->send(req);
  if (!r || r->status != 200) throw std::runtime_error("cloud stub script failed");
}

void CloudStub::script_oauth(const nlohmann::json& replies) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/__script";
  req.body = nlohmann::json{{"oauth", replies}}.dump();
  req.timeout = std::chrono::seconds(5);
  auto r = core::curl_http_client()->send(req);
  if (!r || r->status != 200) throw std::runtime_error("cloud stub script failed");
}

std::string CloudStub::token_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }

nlohmann::json CloudStub::requests() const {
  core::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + "/__requests";
  req.timeout = std::chrono::seconds(5);
  auto r = core::curl_http_client()->send(req);
  if (!r) return nullptr;
  return nlohmann::json::parse(r->body);
}

PiExecutorOptions fake_options(std::string gateway) {
  PiExecutorOptions o;
  o.api_url = std::move(gateway);
  o.location.install_dir = "/nonexistent-pinned-agent";
  o.location.pi_path = fake_pi();
  o.location.home = core::home_dir();
  return o;
}

}  // namespace vistrel::agents::testing
