// The scripted session: commands appended to a file, read by a thread of its own.
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "vistrel/engine/monitors/platform/session.hpp"

namespace vistrel::engine::monitors::platform {

namespace {

class ScriptedSession final : public SessionPlatform {
 public:
  ScriptedSession(std::filesystem::path file, std::filesystem::path inhibitor)
      : file_(std::move(file)), inhibitor_(std::move(inhibitor)) {}
  ~ScriptedSession() override { stop(); }

  std::string_view name() const override { return "scripted"; }
  bool screen_locked() override {
    std::lock_guard lk(mu_);
    return locked_;
  }
  std::expected<void, std::string> start(SessionCallbacks cb) override {
    std::ifstream probe(file_, std::ios::binary);
    if (!probe) return std::unexpected(file_.string() + ": cannot be read");
    // What the file says already is the state at start: readings only, no notices.
    std::string seen((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    const auto last_nl = seen.rfind('\n');
    seen.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
    for (std::size_t at = 0; at < seen.size();) {
      const auto nl = seen.find('\n', at);
      std::string line = seen.substr(at, nl - at);
      at = nl + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line == "lock" || line == "locked" || line == "sleep") set(true);
      if (line == "unlock" || line == "unlocked") set(false);
    }
    write_inhibitor("held");
    stopping_ = false;
    const auto offset = static_cast<std::streamoff>(seen.size());
    thread_ = std::thread([this, offset, cb = std::move(cb)] { run(cb, offset); });
    return {};
  }
  void stop() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    write_inhibitor("released");
  }

 private:
  void write_inhibitor(std::string_view state) {
    if (inhibitor_.empty()) return;
    std::ofstream(inhibitor_, std::ios::trunc) << state << "\n";
  }
  void set(bool locked) {
    std::lock_guard lk(mu_);
    locked_ = locked;
  }
  void apply(const std::string& line, const SessionCallbacks& cb) {
    if (line == "lock" || line == "locked") set(true);
    if (line == "unlock" || line == "unlocked") set(false);
    if (line == "lock" && cb.locked) cb.locked();
    if (line == "unlock" && cb.unlocked) cb.unlocked();
    if (line == "sleep") {
      if (cb.will_sleep) cb.will_sleep();
      write_inhibitor("released");
    }
    if (line == "wake") {
      write_inhibitor("held");
      if (cb.did_wake) cb.did_wake();
    }
  }
  void run(const SessionCallbacks& cb, std::streamoff offset) {
    std::string pending;
    while (!stopping_) {
      std::ifstream in(file_, std::ios::binary);
      if (in) {
        in.seekg(offset);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset += static_cast<std::streamoff>(chunk.size());
        pending += chunk;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
          apply(line, cb);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::filesystem::path file_, inhibitor_;
  std::mutex mu_;
  bool locked_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SessionPlatform> make_scripted_session(std::filesystem::path file,
                                                       std::filesystem::path inhibitor_state) {
  return std::make_shared<ScriptedSession>(std::move(file), std::move(inhibitor_state));
}

std::expected<std::shared_ptr<SessionPlatform>, std::string> session_platform_for(std::string_view spec) {
  if (spec.empty() || spec == "logind") return make_logind_session();
  constexpr std::string_view kScripted = "scripted:";
  if (spec.starts_with(kScripted) && spec.size() > kScripted.size())
    return make_scripted_session(std::filesystem::path(spec.substr(kScripted.size())));
  return std::unexpected("VISTREL_SESSION_BACKEND must be logind or scripted:<file>, not '" + std::string(spec) + "'");
}

}  // namespace vistrel::engine::monitors::platform
