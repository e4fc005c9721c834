// The local API key: where it comes from, and keeping it in the secret store.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/engine/record/record.hpp"

namespace vistrel::engine::record {

void BufferedLog::write(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lk(mu_);
  events_.push_back({level, std::string(target), std::string(message)});
}

void BufferedLog::replay() {
  std::vector<Event> events;
  {
    std::lock_guard lk(mu_);
    events.swap(events_);
  }
  for (const auto& e : events)
    if (log::enabled(e.level, e.target)) log::emit(e.level, e.target, e.message);
}

std::vector<BufferedLog::Event> BufferedLog::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::string generate_api_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source is the only acceptable one; without it there is no key.
    std::fputs("fatal: no random source for the API key\n", stderr);
    std::abort();
  }
  std::string key = "vl-";
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  return key;
}

std::optional<std::string> read_legacy_auth_token(const core::EnvReader& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(*home) / ".vistrel" / "auth.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = core::parse_json(text.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("token");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  auto token = it->get<std::string>();
  if (token.empty()) return std::nullopt;
  return token;
}

ResolvedKey resolve_local_api_key(std::string_view settings_key, const std::optional<std::string>& stored_key,
                                  const core::EnvReader& env) {
  if (!settings_key.empty()) return {std::string(settings_key), "settings"};
  if (stored_key) return {*stored_key, "secret store"};
  if (auto legacy = read_legacy_auth_token(env)) return {std::move(*legacy), "legacy auth.json"};
  return {generate_api_key(), "auto-generated"};
}

bool api_auth_switch(const cli::RecordArgs& args, BufferedLog& log) {
  if (!args.api_auth && args.listen_on_lan) {
    log.add(log::Level::warn,
            "--listen-on-lan was set but --api-auth=false — forcing api_auth on for safety. Use `vistrel auth token` "
            "to view your key.");
    return true;
  }
  return args.api_auth;
}

}  // namespace vistrel::engine::record
