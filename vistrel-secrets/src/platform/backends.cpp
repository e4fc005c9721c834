#include <chrono>
#include <cstdlib>

#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"

namespace vistrel::secrets::platform {
namespace {

constexpr std::string_view kTarget = "vistrel_secrets::keychain";
constexpr auto kToolTimeout = std::chrono::milliseconds(15000);

const std::string kService(kKeychainService);
const std::string kAccount(kKeychainAccount);

// ---- `security` ----

class SecurityBackend final : public KeychainBackend {
 public:
  explicit SecurityBackend(std::string program) : program_(std::move(program)) {}
  BackendKind kind() const override { return BackendKind::security; }

  bool available() override {
    core::Command cmd(program_);
    cmd.arg("help").stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
    auto child = core::spawn(cmd);
    if (!child) return false;
    return child->wait().has_value();
  }

  RawLookup lookup() override {
    core::Command cmd(program_);
    cmd.args({"find-generic-password", "-s", kService, "-a", kAccount, "-w"});
    auto out = core::run(cmd, core::RunOptions{.timeout = kToolTimeout});
    if (!out) return {RawLookup::Kind::failed, {}};
    if (!out->status.success()) {
      const auto& err = out->stderr_data;
      if (err.find("could not be found") != std::string::npos || err.find("SecItemNotFound") != std::string::npos ||
          err.find("The specified item could not be found") != std::string::npos) {
        return {RawLookup::Kind::not_found, {}};
      }
      return {RawLookup::Kind::denied, err};
    }
    return {RawLookup::Kind::value, std::move(out->stdout_data)};
  }

  void remove() override {
    core::Command cmd(program_);
    cmd.args({"delete-generic-password", "-s", kService, "-a", kAccount})
        .stdout_to(core::Stdio::inherit())
        .stderr_to(core::Stdio::inherit());
    if (auto child = core::spawn(cmd)) (void)child->wait();
  }

  CreateResult create(std::string_view key_base64) override {
    // The tool's interface takes the password as an argument; only this backend does that.
    core::Command cmd(program_);
    cmd.args({"add-generic-password", "-s", kService, "-a", kAccount, "-w", std::string(key_base64), "-T", ""})
        .stdout_to(core::Stdio::inherit())
        .stderr_to(core::Stdio::inherit());
    auto child = core::spawn(cmd);
    if (!child) return {false, false, child.error().to_string()};
    auto st = child->wait();
    if (!st) return {false, false, st.error().to_string()};
    if (!st->success()) return {false, true, st->to_string()};
    return {true, true, {}};
  }

 private:
  std::string program_;
};

// ---- Secret Service through secret-tool ----

class SecretServiceBackend final : public KeychainBackend {
 public:
  explicit SecretServiceBackend(std::string program) : program_(std::move(program)) {}
  BackendKind kind() const override { return BackendKind::secret_service; }

  // The service answered when a lookup of an item that does not exist says "not found" without
  // complaint; no bus, no service or a refusal all write to standard error.
  bool available() override {
    core::Command cmd(program_);
    cmd.args({"lookup", "service", kService, "account", "vistrel-availability-probe"});
    auto out = core::run(cmd, core::RunOptions{.timeout = kToolTimeout});
    if (!out) return false;
    return out->stderr_data.empty() && out->status.code && (*out->status.code == 0 || *out->status.code == 1);
  }

  RawLookup lookup() override {
    core::Command cmd(program_);
    cmd.args({"lookup", "service", kService, "account", kAccount});
    auto out = core::run(cmd, core::RunOptions{.timeout = kToolTimeout});
    if (!out) return {RawLookup::Kind::failed, {}};
    if (out->status.success()) return {RawLookup::Kind::value, std::move(out->stdout_data)};
    if (out->status.code == 1 && out->stderr_data.empty()) return {RawLookup::Kind::not_found, {}};
    return {RawLookup::Kind::denied, out->stderr_data.empty() ? out->status.to_string() : out->stderr_data};
  }

  void remove() override {
    core::Command cmd(program_);
    cmd.args({"clear", "service", kService, "account", kAccount});
    (void)core::run(cmd, core::RunOptions{.timeout = kToolTimeout});
  }

  CreateResult create(std::string_view key_base64) override {
    core::Command cmd(program_);
    cmd.args({"store", "--label=Vistrel store encryption key", "service", kService, "account", kAccount});
    auto out = core::run(cmd, core::RunOptions{.input = std::string(key_base64), .timeout = kToolTimeout});
    if (!out) return {false, false, out.error().to_string()};
    if (!out->status.success()) {
      std::string why = out->status.to_string();
      if (!out->stderr_data.empty()) why += ": " + out->stderr_data;
      return {false, true, why};
    }
    return {true, true, {}};
  }

 private:
  std::string program_;
};

// ---- key file ----

class KeyFileBackend final : public KeychainBackend {
 public:
  explicit KeyFileBackend(std::filesystem::path file) : file_(std::move(file)) {}
  BackendKind kind() const override { return BackendKind::file; }
  bool available() override { return true; }

  RawLookup lookup() override {
    auto r = core::read_whole_file(file_);
    if (r.error == std::errc::no_such_file_or_directory) return {RawLookup::Kind::not_found, {}};
    if (r.error) return {RawLookup::Kind::denied, fmt::format("{}: {}", file_.string(), r.error.message())};
    return {RawLookup::Kind::value, std::move(r.bytes)};
  }

  void remove() override {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }

  CreateResult create(std::string_view key_base64) override {
    const auto dir = file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return {false, true, fmt::format("creating {}: {}", dir.string(), ec.message())};
    if (::chmod(dir.c_str(), 0700) != 0) {
      return {false, true, fmt::format("setting mode of {}: {}", dir.string(), std::strerror(errno))};
    }
    if (auto e = core::write_file_atomic(file_, key_base64)) {
      return {false, true, fmt::format("writing {}: {}", file_.string(), e->code.message())};
    }
    return {true, true, {}};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::string_view backend_name(BackendKind kind) noexcept {
  switch (kind) {
    case BackendKind::security:
      return "security";
    case BackendKind::secret_service:
      return "secret-service";
    case BackendKind::file:
      return "file";
    case BackendKind::scripted:
      return "scripted";
  }
  return "file";
}

std::optional<BackendKind> parse_backend_name(std::string_view name) noexcept {
  if (name == "security") return BackendKind::security;
  if (name == "secret-service") return BackendKind::secret_service;
  if (name == "file") return BackendKind::file;
  return std::nullopt;
}

RawLookup ScriptedBackend::lookup() {
  ++lookups;
  if (next_lookup) {
    RawLookup r = std::move(*next_lookup);
    next_lookup.reset();
    return r;
  }
  if (stored) return {RawLookup::Kind::value, *stored};
  return {RawLookup::Kind::not_found, {}};
}

KeychainBackend::CreateResult ScriptedBackend::create(std::string_view key_base64) {
  ++creations;
  if (fail_create) return {false, true, "scripted failure"};
  stored = std::string(key_base64);
  return {true, true, {}};
}

std::shared_ptr<KeychainBackend> make_security_backend(std::string program) {
  return std::make_shared<SecurityBackend>(std::move(program));
}
std::shared_ptr<KeychainBackend> make_secret_service_backend(std::string program) {
  return std::make_shared<SecretServiceBackend>(std::move(program));
}
std::shared_ptr<KeychainBackend> make_key_file_backend(std::filesystem::path file) {
  return std::make_shared<KeyFileBackend>(std::move(file));
}

std::filesystem::path keychain_config_dir(const core::EnvReader& env) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "vistrel";
  }
  std::filesystem::path home;
  if (auto h = env("HOME"); h && !h->empty())
    home = *h;
  else
    home = "/tmp";
  return home / ".config" / "vistrel";
}

std::filesystem::path keychain_backend_record(const core::EnvReader& env) {
  return keychain_config_dir(env) / "keychain-backend";
}

namespace {

std::shared_ptr<KeychainBackend> make_backend(BackendKind kind, const core::EnvReader& env) {
  switch (kind) {
    case BackendKind::security:
      return make_security_backend();
    case BackendKind::secret_service:
      return make_secret_service_backend();
    case BackendKind::file:
    case BackendKind::scripted:
      break;
  }
  return make_key_file_backend(keychain_config_dir(env) / "store-encryption-key");
}

}  // namespace

BackendChoice select_keychain_backend(const core::EnvReader& env) {
  BackendChoice choice;
  choice.record_path = keychain_backend_record(env);
  if (auto named = env("VISTREL_KEYCHAIN_BACKEND"); named && !named->empty()) {
    if (auto kind = parse_backend_name(*named)) {
      choice.backend = make_backend(*kind, env);
      choice.recorded = true;
      return choice;
    }
    log::warn(kTarget, "keychain: unknown VISTREL_KEYCHAIN_BACKEND {:?}, choosing one", *named);
  }
  auto rec = core::read_whole_file(choice.record_path);
  if (!rec.error) {
    std::string_view text = rec.bytes;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    if (auto kind = parse_backend_name(text)) {
      choice.backend = make_backend(*kind, env);
      choice.recorded = true;
      return choice;
    }
    log::warn(kTarget, "keychain: {} names no known backend", choice.record_path.string());
  }
  // Nothing recorded: a key file already there is the key (made before the record existed).
  const auto key_file = keychain_config_dir(env) / "store-encryption-key";
  std::error_code ec;
  if (std::filesystem::exists(key_file, ec)) {
    choice.backend = make_backend(BackendKind::file, env);
    return choice;
  }
  const auto path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  const auto bus = env("DBUS_SESSION_BUS_ADDRESS");
  if (bus && !bus->empty() && core::find_program("secret-tool", path)) {
    auto ss = make_secret_service_backend();
    if (ss->available()) {
      choice.backend = std::move(ss);
      return choice;
    }
  }
  choice.backend = make_backend(BackendKind::file, env);
  return choice;
}

std::optional<std::string> record_keychain_backend(const std::filesystem::path& record_path, BackendKind kind) {
  const auto dir = record_path.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format("creating {}: {}", dir.string(), ec.message());
  ::chmod(dir.c_str(), 0700);
  std::string text(backend_name(kind));
  text.push_back('\n');
  if (auto e = core::write_file_atomic(record_path, text)) {
    return fmt::format("writing {}: {}", record_path.string(), e->code.message());
  }
  return std::nullopt;
}

}  // namespace vistrel::secrets::platform
