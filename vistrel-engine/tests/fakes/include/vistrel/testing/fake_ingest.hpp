#pragma once
// The loopback analytics ingest (fake_ingest.py beside this folder) as a test fixture: started
// on a free port, its received events read back as JSON.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::testing {

struct FakeIngestOptions {
  int status = 200;
  double stall_seconds = 0;
};

class FakeIngest {
 public:
  explicit FakeIngest(FakeIngestOptions o = {}) {
    const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/vistrel-engine/tests/fakes/fake_ingest.py";
    out_ = dir_.path() / "events.jsonl";
    auto child = core::spawn(core::Command("python3")
                                 .arg(script)
                                 .arg("--status")
                                 .arg(std::to_string(o.status))
                                 .arg("--stall")
                                 .arg(std::to_string(o.stall_seconds))
                                 .arg("--out")
                                 .arg(out_.string())
                                 .stderr_to(core::Stdio::pipe()));
    if (!child) return;
    child_.emplace(std::move(*child));
    // "listening <port>\n" on standard error.
    std::string line;
    const int fd = child_->stderr_fd();
    while (line.find('\n') == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      char buf[128];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.starts_with("listening ")) port_ = std::atoi(line.c_str() + 10);
  }
  ~FakeIngest() {
    if (child_) (void)child_->terminate(std::chrono::milliseconds(2000));
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Waits (real time) until at least `n` events have arrived.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (events().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return events().size() >= n;
  }

 private:
  TempDir dir_{"fake-ingest", TempDir::Env::untouched};
  std::filesystem::path out_;
  std::optional<core::Child> child_;
  int port_ = 0;
};

}  // namespace vistrel::testing
