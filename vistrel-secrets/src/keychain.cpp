#include "vistrel/secrets/keychain.hpp"

#include <array>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::secrets {
namespace {

constexpr std::string_view kTarget = "vistrel_secrets::keychain";
constexpr std::string_view kStoreMagic = "VLSTORE1";

struct KeychainState {
  std::mutex mu;  // guards every member; never held across a child process
  std::optional<vault::Key32> cache;
  std::optional<bool> available;
  std::shared_ptr<platform::KeychainBackend> backend;
  std::filesystem::path record_path;
  bool recorded = false;
  std::mutex probe_mu;  // serialises the once-only availability probe
};

KeychainState& state() {
  static KeychainState s;
  return s;
}

std::shared_ptr<platform::KeychainBackend> backend() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!s.backend) {
    auto choice = platform::select_keychain_backend(core::process_env_reader());
    s.backend = std::move(choice.backend);
    s.record_path = std::move(choice.record_path);
    s.recorded = choice.recorded;
  }
  return s.backend;
}

bool is_available(platform::KeychainBackend& b) {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.available) return *s.available;
  }
  std::lock_guard once(s.probe_mu);  // later callers wait for the first probe
  {
    std::lock_guard lk(s.mu);
    if (s.available) return *s.available;
  }
  const bool ok = b.available();
  std::lock_guard lk(s.mu);
  s.available = ok;
  return ok;
}

void clear_cache() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.cache.reset();
}

void store_cache(const vault::Key32& key) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.cache = key;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool name_is_credential(std::string_view name) {
  std::string lower;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lower);
  for (std::string_view p : {"oauth", "token", "auth", "credential", "secret"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  // The database files hold the secrets table.
  return lower == "connections.json" || lower == "store.bin" || name == "db.sqlite" || name == "db.sqlite-wal" ||
         name == "db.sqlite-shm";
}

// 1 when the mode was changed, else 0. `st` is the entry's own (not followed) status.
std::size_t tighten(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log::warn(kTarget, "failed to read metadata for {}: {}", path.string(), std::strerror(errno));
    return 0;
  }
  if ((st.st_mode & 0777) == 0600) return 0;
  if (::chmod(path.c_str(), 0600) != 0) {
    log::warn(kTarget, "failed to set permissions on {}: {}", path.string(), std::strerror(errno));
    return 0;
  }
  return 1;
}

// Regular files below `dir`, entering sub-folders but following no links.
std::size_t tighten_tree(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (std::filesystem::is_regular_file(st)) n += tighten(it->path());
  }
  return n;
}

// Makes a fresh key in `b`. Linux backends record themselves first, so a later start never
// looks elsewhere and mints a second key that would orphan every sealed value; a record made
// here is taken back when the item could not be stored, so no start stays pinned to a backend
// that holds no key.
std::optional<vault::Key32> create_key(platform::KeychainBackend& b, const std::filesystem::path& record,
                                       bool recorded) {
  const bool linux_backend =
      b.kind() == platform::BackendKind::secret_service || b.kind() == platform::BackendKind::file;
  const bool record_here = linux_backend && !recorded && !record.empty();
  if (record_here) {
    if (auto err = platform::record_keychain_backend(record, b.kind())) {
      log::warn(kTarget, "keychain: cannot record the key's backend: {}", *err);
      log::warn(kTarget, "keychain: failed to store encryption key");
      return std::nullopt;
    }
  }
  vault::Key32 key = vault::Key32::random();
  std::string text = vault::base64_encode(key.bytes());
  b.remove();
  auto created = b.create(text);
  vault::secure_clear(text.data(), text.size());
  if (!created.ok) {
    if (!created.started)
      log::warn(kTarget, "keychain: security add-generic-password failed: {}", created.error);
    else if (!created.error.empty())
      log::debug(kTarget, "keychain: store refused the key: {}", created.error);
    log::warn(kTarget, "keychain: failed to store encryption key");
    if (record_here) {
      std::error_code ec;
      std::filesystem::remove(record, ec);
    }
    return std::nullopt;
  }
  return key;
}

}  // namespace

bool should_encrypt_store(const std::filesystem::path& data_dir, const core::EnvReader& env) {
  if (auto v = env("VISTREL_ENCRYPT_STORE"); v && *v == "1") return true;
  std::error_code ec;
  if (std::filesystem::symlink_status(data_dir / ".encrypt-store", ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec) {
    return true;
  }
  auto file = core::read_whole_file(data_dir / "store.bin");
  if (file.error) return false;
  if (file.bytes.size() >= 8 && std::string_view(file.bytes).substr(0, 8) == kStoreMagic) return true;
  auto doc = core::parse_json(file.bytes);
  if (!doc || !doc->is_object()) return false;
  auto settings = doc->find("settings");
  if (settings == doc->end() || !settings->is_object()) return false;
  auto flag = settings->find("encryptStore");
  return flag != settings->end() && flag->is_boolean() && flag->get<bool>();
}

std::expected<void, std::error_code> write_encrypt_store_marker(const std::filesystem::path& data_dir) {
  const auto path = data_dir / ".encrypt-store";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::close(fd);
  return {};
}

KeyLookup keychain_get_key() {
  auto& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.cache) {
      log::debug(kTarget, "keychain: cache hit");
      return {KeyLookupKind::Found, *s.cache};
    }
  }
  log::debug(kTarget, "keychain: cache miss, checking keychain");
  auto b = backend();
  if (!is_available(*b)) {
    log::warn(kTarget, "keychain: unavailable");
    return {KeyLookupKind::Unavailable, std::nullopt};
  }
  auto raw = b->lookup();
  switch (raw.kind) {
    case platform::RawLookup::Kind::failed:
      clear_cache();
      return {KeyLookupKind::Denied, std::nullopt};
    case platform::RawLookup::Kind::not_found:
      log::debug(kTarget, "keychain: key not found");
      clear_cache();
      return {KeyLookupKind::NotFound, std::nullopt};
    case platform::RawLookup::Kind::denied:
      log::debug(kTarget, "keychain: access denied or error: {}", trim(core::utf8_lossy(raw.text)));
      clear_cache();
      return {KeyLookupKind::Denied, std::nullopt};
    case platform::RawLookup::Kind::value:
      break;
  }
  const std::string text = core::utf8_lossy(raw.text);
  vault::secure_clear(raw.text.data(), raw.text.size());
  const auto trimmed = trim(text);
  if (trimmed.empty()) {
    clear_cache();
    return {KeyLookupKind::NotFound, std::nullopt};
  }
  auto decoded = vault::base64_decode(trimmed);
  if (!decoded) {
    log::warn(kTarget, "keychain: stored key is not valid base64, treating as not found");
    clear_cache();
    return {KeyLookupKind::NotFound, std::nullopt};
  }
  auto key = vault::Key32::from_bytes(*decoded);
  const std::size_t len = decoded->size();
  vault::secure_clear(decoded->data(), decoded->size());
  if (!key) {
    log::warn(kTarget, "keychain: stored key has wrong length ({}), treating as not found", len);
    clear_cache();
    return {KeyLookupKind::NotFound, std::nullopt};
  }
  log::debug(kTarget, "keychain: retrieved existing encryption key");
  store_cache(*key);
  return {KeyLookupKind::Found, std::move(key)};
}

std::optional<vault::Key32> keychain_get_or_create_key() {
  auto found = keychain_get_key();
  switch (found.kind) {
    case KeyLookupKind::Found:
      return std::move(found.key);
    case KeyLookupKind::Denied:
      log::warn(kTarget, "keychain: access denied \u2014 cannot create or retrieve encryption key");
      return std::nullopt;
    case KeyLookupKind::Unavailable:
      return std::nullopt;
    case KeyLookupKind::NotFound:
      break;
  }
  auto b = backend();
  std::filesystem::path record;
  bool recorded = false;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    record = s.record_path;
    recorded = s.recorded;
  }
  auto made = create_key(*b, record, recorded);
  if (!made && b->kind() == platform::BackendKind::secret_service && !recorded && !record.empty()) {
    // The service answered the lookup (no key anywhere) but refused the new item, e.g. a
    // locked collection with nobody to unlock it. No key exists yet, so the key file
    // takes its place rather than leaving every start without a key.
    auto file = platform::make_key_file_backend(record.parent_path() / "store-encryption-key");
    log::warn(kTarget, "keychain: the Secret Service refused the key; keeping it in the key file");
    made = create_key(*file, record, false);
    if (made) {
      auto& s = state();
      std::lock_guard lk(s.mu);
      s.backend = std::move(file);
      s.available = true;
      s.recorded = true;
    }
  } else if (made && !recorded) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.recorded = true;
  }
  if (!made) {
    clear_cache();
    return std::nullopt;
  }
  store_cache(*made);
  log::info(kTarget, "keychain: generated and stored new encryption key");
  return made;
}

bool keychain_is_linux_backend() {
  auto k = backend()->kind();
  return k == platform::BackendKind::secret_service || k == platform::BackendKind::file;
}

std::expected<StoreKey, SecretsError> secret_store_key(const std::filesystem::path& data_dir,
                                                       bool encrypt_secrets_given, const core::EnvReader& env) {
  auto persist_marker = [&]() -> std::expected<void, SecretsError> {
    if (auto m = write_encrypt_store_marker(data_dir); !m) {
      return std::unexpected(SecretsError::make(
          SecretsErrorKind::io, "keychain: failed to persist encryption opt-in flag", m.error().message()));
    }
    return {};
  };
  const bool linux_backend = keychain_is_linux_backend();
  const PlainSecrets plain = linux_backend ? PlainSecrets::refused : PlainSecrets::allowed;
  if (encrypt_secrets_given || linux_backend) {
    auto key = keychain_get_or_create_key();
    if (!key) {
      if (linux_backend) {
        log::warn(kTarget, "keychain: no encryption key \u2014 secrets cannot be saved until the keychain answers");
      } else {
        log::warn(kTarget, "keychain: failed to create encryption key \u2014 secrets will be stored unencrypted");
      }
      return StoreKey{std::nullopt, plain};
    }
    if (encrypt_secrets_given) {
      log::info(kTarget, "keychain: encryption key ready (--encrypt-secrets)");
      VISTREL_TRY_VOID(persist_marker());
    } else {
      log::info(kTarget, "keychain: encryption key ready");
    }
    return StoreKey{std::move(key), plain};
  }
  if (!should_encrypt_store(data_dir, env)) return StoreKey{std::nullopt, plain};
  auto found = keychain_get_key();
  if (found.kind != KeyLookupKind::Found) return StoreKey{std::nullopt, plain};
  log::info(kTarget, "keychain: using existing encryption key");
  return StoreKey{std::move(found.key), plain};
}

std::size_t fix_credential_permissions(const std::filesystem::path& data_dir) {
  std::size_t count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    std::error_code sec;
    if (!std::filesystem::is_regular_file(it->status(sec)) || sec) continue;
    if (name_is_credential(name)) count += tighten(it->path());
  }
  const auto session = data_dir / "whatsapp-session";
  const auto done_marker = data_dir / ".whatsapp-perms-fixed";
  std::error_code e1, e2;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(session, e1)) &&
      std::filesystem::symlink_status(done_marker, e2).type() == std::filesystem::file_type::not_found) {
    count += tighten_tree(session);
    const int fd = ::open(done_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  return count;
}

namespace testing {
void reset_keychain(std::shared_ptr<platform::KeychainBackend> backend, std::filesystem::path record_path) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.cache.reset();
  s.available.reset();
  s.backend = std::move(backend);
  s.recorded = s.backend != nullptr && record_path.empty();
  s.record_path = std::move(record_path);
}
}  // namespace testing

}  // namespace vistrel::secrets
