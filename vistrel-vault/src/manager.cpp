#include "vistrel/vault/manager.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/files/file_ops.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::vault {
namespace {

constexpr std::string_view kManager = "vistrel_vault::manager";
constexpr std::string_view kMigration = "vistrel_vault::migration";
constexpr std::uint32_t kFreeWrongPasswords = 5;
constexpr std::int64_t kMaxBackoffSeconds = 300;

// ---- small file helpers ----

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Writes `text` to a temp file beside `path` (0600), fsyncs it, renames it over `path` and
// fsyncs the folder: the file is the old one or the new one, and the new one is durable.
std::expected<void, VaultError> write_durably(const fs::path& path, std::string_view text) {
  files::FileOps& ops = files::file_ops();
  fs::path tmp = path;
  tmp += ".tmp";
  (void)ops.unlink(tmp.c_str());
  int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(VaultError::io(errno));
  auto fail = [&](int err) -> std::expected<void, VaultError> {
    if (fd >= 0) ops.close(fd);
    ops.unlink(tmp.c_str());
    return std::unexpected(VaultError::io(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ops.write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (ops.fsync(fd) != 0) return fail(errno);
  int rc = ops.close(fd);
  fd = -1;
  if (rc != 0) return fail(errno);
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  if (files::fsync_parent_folder(path) != 0) return std::unexpected(VaultError::io(errno));
  return {};
}

// Removes `path` and makes the removal durable; a missing file is fine.
std::expected<void, VaultError> remove_durably(const fs::path& path) {
  if (files::file_ops().unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(VaultError::io(errno));
  }
  if (files::fsync_parent_folder(path) != 0) return std::unexpected(VaultError::io(errno));
  return {};
}

void walk(const fs::path& folder, std::vector<fs::path>& out, bool temps) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& p = it->path();
    std::error_code sec;
    auto type = it->symlink_status(sec).type();
    if (sec) continue;
    const std::string name = p.filename().string();
    if (type == fs::file_type::directory) {
      walk(p, out, temps);
    } else if (temps) {
      if (ends_with(name, ".vault_tmp")) out.push_back(p);
    } else if (type == fs::file_type::regular && !ends_with(name, ".vault_tmp") && name != kVaultJournalFile) {
      out.push_back(p);
    }
  }
}

std::string gb(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1ull << 30)); }

std::string join_paths(const std::vector<fs::path>& paths, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < max; ++i) {
    if (i) out += ", ";
    out += paths[i].string();
  }
  if (paths.size() > max) out += fmt::format(" and {} more", paths.size() - max);
  return out;
}

// ---- the file passes (blocking) ----

struct Failure {
  fs::path path;
  std::string error;
};

// The shared bookkeeping of one pass: totals, counters, progress and journal.
class Pass {
 public:
  Pass(const fs::path& data_dir, std::string_view direction, runtime::watch::Sender<MigrationProgress>& progress,
       VaultStateHolder& state)
      : journal_(data_dir / kVaultJournalFile), direction_(direction), progress_(progress), state_(state) {}

  // Reads the journal: one of this direction is kept (its paths are passed over), one of the
  // other direction or without a header is discarded. Then lists the work.
  std::vector<fs::path> plan(std::vector<fs::path> files) {
    VaultJournal j = read_vault_journal(journal_);
    std::size_t already = 0;
    if (j.direction == direction_) {
      already = j.paths.size();
      std::erase_if(files, [&](const fs::path& p) { return j.paths.contains(p.lexically_normal()); });
    } else {
      if (entry_exists(journal_)) {
        log::info(kMigration, "discarding the journal of an interrupted {}", j.direction.value_or("migration"));
      }
      std::error_code ec;
      fs::remove(journal_, ec);
      if (auto r = append_line_to_file(journal_, direction_ == "lock" ? kJournalLockHeader : kJournalUnlockHeader);
          !r) {
        log::warn(kMigration, "failed to write journal: {}", r.error().to_string());
      }
    }
    total_.files_total = files.size();
    for (const auto& f : files) total_.bytes_total += size_of(f);
    progress_.send(total_);
    if (direction_ == "lock") {
      log::info(kMigration, "vault lock: encrypting {} files ({} GB), {} already done", total_.files_total,
                gb(total_.bytes_total), already);
    } else {
      log::info(kMigration, "vault unlock: decrypting {} files ({} GB), {} already done", total_.files_total,
                gb(total_.bytes_total), already);
    }
    return files;
  }

  void journal(const fs::path& p) {
    if (auto r = append_line_to_file(journal_, p.string()); !r) {
      log::warn(kMigration, "failed to write journal: {}", r.error().to_string());
    }
  }

  void handled(std::uint64_t bytes) {
    total_.files_done += 1;
    total_.bytes_done += bytes;
    progress_.send(total_);
    const float f =
        total_.bytes_total == 0
            ? 1.0f
            : static_cast<float>(static_cast<double>(total_.bytes_done) / static_cast<double>(total_.bytes_total));
    state_.set(VaultMigrating{f});
  }

  void drop_journal() {
    std::error_code ec;
    fs::remove(journal_, ec);
  }

 private:
  fs::path journal_;
  std::string direction_;
  runtime::watch::Sender<MigrationProgress>& progress_;
  VaultStateHolder& state_;
  MigrationProgress total_;
};

enum class LockEnd { locked, aborted, undone, undo_failed };

struct LockOutcome {
  LockEnd end = LockEnd::locked;
  std::string error;              // aborted / undone: why
  std::vector<Failure> failures;  // undone / undo_failed
  std::vector<fs::path> plain;    // undo_failed: what is not encrypted now
};

LockOutcome lock_files(const fs::path& data_dir, const Key32& key, runtime::watch::Sender<MigrationProgress>& progress,
                       VaultStateHolder& state) {
  LockOutcome out;
  for (const auto& t : remove_vault_temps(data_dir))
    log::info(kMigration, "removed a leftover temp file: {}", t.string());
  // The marker is durable before the first file changes, so a kill reads as locked.
  if (auto r = write_durably(data_dir / kVaultMarkerFile, kVaultMarkerText); !r) {
    out.end = LockEnd::aborted;
    out.error = fmt::format("write {}: {}", (data_dir / kVaultMarkerFile).string(), r.error().to_string());
    return out;
  }
  Pass pass(data_dir, "lock", progress, state);
  std::vector<fs::path> files = pass.plan(list_covered_files(data_dir));
  std::set<fs::path> seen;
  for (const auto& f : files) seen.insert(f.lexically_normal());
  const fs::path db = data_dir / "db.sqlite";

  std::vector<fs::path> encrypted;  // by this run, in order: what an undo decrypts
  auto one = [&](const fs::path& p) {
    const std::uint64_t bytes = size_of(p);
    if (p == db) log::info(kManager, "encrypting db.sqlite...");
    auto r = encrypt_file(p, key);
    if (!r) {
      if (p == db) log::error(kManager, "failed to encrypt db: {}", r.error().to_string());
      log::error(kMigration, "failed to encrypt {}: {}", p.string(), r.error().to_string());
      out.failures.push_back({p, r.error().to_string()});
    } else {
      if (*r) {
        encrypted.push_back(p);
        log::debug(kMigration, "encrypted: {}", p.string());
      } else {
        log::debug(kMigration, "skipped (already encrypted): {}", p.string());
      }
      pass.journal(p);
    }
    pass.handled(bytes);
  };
  for (const auto& f : files) one(f);
  // Nothing should write now; a file that still appeared is encrypted too (and named).
  for (const auto& f : list_covered_files(data_dir)) {
    if (seen.contains(f.lexically_normal())) continue;
    auto v = is_vault_file(f);
    if (v && *v) continue;
    log::warn(kMigration, "vault lock: {} appeared during the lock; encrypting it", f.string());
    one(f);
  }

  if (out.failures.empty()) {
    pass.drop_journal();
    log::info(kMigration, "vault lock: encryption complete");
    return out;
  }
  // All or nothing: put back what this run encrypted, newest first.
  std::vector<fs::path> still_encrypted;
  for (auto it = encrypted.rbegin(); it != encrypted.rend(); ++it) {
    auto r = decrypt_file(*it, key);
    if (!r) {
      log::error(kMigration, "failed to decrypt {} while undoing the lock: {}", it->string(), r.error().to_string());
      still_encrypted.push_back(*it);
    }
  }
  pass.drop_journal();
  if (still_encrypted.empty()) {
    if (auto r = remove_durably(data_dir / kVaultMarkerFile); !r) {
      log::error(kManager, "failed to remove {}: {}", (data_dir / kVaultMarkerFile).string(), r.error().to_string());
    }
    out.end = LockEnd::undone;
    return out;
  }
  out.end = LockEnd::undo_failed;
  for (const auto& f : list_covered_files(data_dir)) {
    auto v = is_vault_file(f);
    if (!v || !*v) out.plain.push_back(f);
  }
  return out;
}

struct UnlockOutcome {
  std::optional<Failure> database;  // the vault stays locked
  std::vector<Failure> failures;    // media that stay encrypted
};

UnlockOutcome unlock_files(const fs::path& data_dir, const Key32& key,
                           runtime::watch::Sender<MigrationProgress>& progress, VaultStateHolder& state) {
  UnlockOutcome out;
  for (const auto& t : remove_vault_temps(data_dir))
    log::info(kMigration, "removed a leftover temp file: {}", t.string());
  Pass pass(data_dir, "unlock", progress, state);
  std::vector<fs::path> files = pass.plan(list_covered_files(data_dir));
  const fs::path db = data_dir / "db.sqlite";
  const std::set<fs::path> db_files = {db, data_dir / "db.sqlite-wal", data_dir / "db.sqlite-shm"};
  // The database files come first in the list: a failure there stops the unlock.
  for (const auto& p : files) {
    const std::uint64_t bytes = size_of(p);
    if (p == db) log::info(kManager, "decrypting db.sqlite...");
    auto r = decrypt_file(p, key);
    if (!r) {
      if (db_files.contains(p)) {
        log::error(kManager, "failed to decrypt db: {}", r.error().to_string());
        out.database = Failure{p, r.error().to_string()};
        return out;
      }
      log::error(kMigration, "failed to decrypt {}: {}", p.string(), r.error().to_string());
      out.failures.push_back({p, r.error().to_string()});
    } else {
      if (*r) {
        log::debug(kMigration, "decrypted: {}", p.string());
      } else {
        log::debug(kMigration, "skipped (not encrypted): {}", p.string());
      }
      pass.journal(p);
    }
    pass.handled(bytes);
  }
  // The marker goes only after the last decrypt.
  if (auto r = remove_durably(data_dir / kVaultMarkerFile); !r) {
    log::error(kManager, "failed to remove {}: {}", (data_dir / kVaultMarkerFile).string(), r.error().to_string());
  }
  pass.drop_journal();
  log::info(kMigration, "vault unlock: decryption complete");
  return out;
}

std::string describe_failures(const std::vector<Failure>& failures) {
  const Failure& first = failures.front();
  return fmt::format("{}: {}{}", first.path.string(), first.error,
                     failures.size() > 1 ? fmt::format(" (and {} more)", failures.size() - 1) : std::string());
}

class FnParticipant final : public VaultParticipant {
 public:
  FnParticipant(std::string name, ParticipantStep stop, ParticipantStep start)
      : name_(std::move(name)), stop_(std::move(stop)), start_(std::move(start)) {}
  std::string name() const override { return name_; }
  boost::asio::awaitable<std::expected<void, std::string>> stop() override {
    if (!stop_) co_return std::expected<void, std::string>{};
    co_return co_await stop_();
  }
  boost::asio::awaitable<std::expected<void, std::string>> start() override {
    if (!start_) co_return std::expected<void, std::string>{};
    co_return co_await start_();
  }

 private:
  std::string name_;
  ParticipantStep stop_, start_;
};

}  // namespace

std::shared_ptr<VaultParticipant> make_participant(std::string name, ParticipantStep stop, ParticipantStep start) {
  return std::make_shared<FnParticipant>(std::move(name), std::move(stop), std::move(start));
}

// ---- vault.meta ----

std::string serialize_vault_meta(const VaultMeta& meta) {
  nlohmann::ordered_json j;
  j["salt"] = nlohmann::ordered_json::array();
  for (auto b : meta.salt) j["salt"].push_back(b);
  j["encrypted_master_key"] = nlohmann::ordered_json::array();
  for (auto b : meta.encrypted_master_key) j["encrypted_master_key"].push_back(b);
  return j.dump(2);
}

std::expected<VaultMeta, std::string> parse_vault_meta(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const nlohmann::ordered_json& j = *parsed;
  auto bytes_of = [](const nlohmann::ordered_json& v, std::string_view what) -> std::expected<Bytes, std::string> {
    if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", what));
    Bytes out;
    for (const auto& e : v) {
      if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) {
        return std::unexpected(fmt::format("invalid value in `{}`, expected u8", what));
      }
      out.push_back(static_cast<std::uint8_t>(e.get<std::uint64_t>()));
    }
    return out;
  };
  const nlohmann::ordered_json *salt = nullptr, *key = nullptr;
  if (j.is_object()) {
    if (!j.contains("salt")) return std::unexpected("missing field `salt`");
    if (!j.contains("encrypted_master_key")) return std::unexpected("missing field `encrypted_master_key`");
    salt = &j["salt"];
    key = &j["encrypted_master_key"];
  } else if (j.is_array()) {
    if (j.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected struct VaultMeta with 2 elements", j.size()));
    salt = &j[0];
    key = &j[1];
  } else {
    return std::unexpected("invalid type, expected struct VaultMeta");
  }
  auto s = bytes_of(*salt, "salt");
  if (!s) return std::unexpected(s.error());
  if (s->size() != kVaultSaltSize)
    return std::unexpected(fmt::format("invalid length {}, expected 32 salt bytes", s->size()));
  auto k = bytes_of(*key, "encrypted_master_key");
  if (!k) return std::unexpected(k.error());
  VaultMeta meta;
  std::copy(s->begin(), s->end(), meta.salt.begin());
  meta.encrypted_master_key = std::move(*k);
  return meta;
}

// ---- paths ----

const std::vector<std::string_view>& vault_covered_paths() {
  static const std::vector<std::string_view> paths = {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm",
                                                      "data",      "backups",       "exports"};
  return paths;
}

std::vector<fs::path> list_vault_files(const fs::path& folder) {
  std::vector<fs::path> out;
  walk(folder, out, false);
  return out;
}

std::vector<fs::path> list_covered_files(const fs::path& data_dir) {
  std::vector<fs::path> out;
  for (auto rel : vault_covered_paths()) {
    const fs::path p = data_dir / rel;
    std::error_code ec;
    auto type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::regular) {
      out.push_back(p);
    } else if (type == fs::file_type::directory) {
      walk(p, out, false);
    }
  }
  return out;
}

std::vector<fs::path> remove_vault_temps(const fs::path& data_dir) {
  std::vector<fs::path> temps;
  for (auto rel : vault_covered_paths()) {
    const fs::path p = data_dir / rel;
    std::error_code ec;
    auto type = fs::symlink_status(p, ec).type();
    if (type == fs::file_type::directory) {
      walk(p, temps, true);
    } else {
      fs::path t = vault_temp_path(p);
      if (entry_exists(t)) temps.push_back(t);
    }
  }
  std::vector<fs::path> removed;
  for (const auto& t : temps) {
    if (::unlink(t.c_str()) == 0) removed.push_back(t);  // a link itself, never its target
  }
  return removed;
}

VaultJournal read_vault_journal(const fs::path& journal) {
  VaultJournal out;
  std::ifstream in(journal, std::ios::binary);
  if (!in) return out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_valid_utf8(line)) break;
    if (first) {
      first = false;
      if (line == kJournalLockHeader) {
        out.direction = "lock";
        continue;
      }
      if (line == kJournalUnlockHeader) {
        out.direction = "unlock";
        continue;
      }
    }
    if (!line.empty()) out.paths.insert(fs::path(line).lexically_normal());
  }
  return out;
}

// ---- VaultManager ----

VaultManager::VaultManager(fs::path data_dir, VaultOptions options)
    : data_dir_(std::move(data_dir)),
      options_(std::move(options)),
      state_(std::make_shared<VaultStateHolder>()),
      op_lock_(std::make_shared<runtime::Semaphore>(1)) {
  if (!options_.clock) options_.clock = runtime::real_clock();
}

VaultManager::~VaultManager() = default;

std::shared_ptr<VaultManager> VaultManager::create(fs::path data_dir, VaultOptions options) {
  std::shared_ptr<VaultManager> m(new VaultManager(std::move(data_dir), std::move(options)));
  const fs::path& dir = m->data_dir_;
  // Only a set-up vault leaves temp files; an engine without one skips the walk.
  if (entry_exists(dir / kVaultMetaFile)) {
    for (const auto& t : remove_vault_temps(dir)) log::info(kManager, "removed a leftover temp file: {}", t.string());
  }
  VaultState st = VaultUnlocked{};
  const fs::path db = dir / "db.sqlite";
  if (!entry_exists(dir / kVaultMetaFile)) {
    st = VaultNone{};
  } else if (entry_exists(dir / kVaultMarkerFile)) {
    st = VaultLocked{};
    // A marker with plain files left: a migration was cut short.
    std::size_t plain = 0;
    for (const auto& f : list_covered_files(dir)) {
      auto v = is_vault_file(f);
      if (v && !*v) ++plain;
    }
    if (plain > 0) {
      const auto journal = read_vault_journal(dir / kVaultJournalFile);
      std::string text =
          journal.direction == "unlock"
              ? fmt::format("vault unlock was interrupted; {} files are not encrypted \u2014 unlock again to finish",
                            plain)
              : fmt::format("vault lock was interrupted; {} files are not encrypted \u2014 unlock, then lock again",
                            plain);
      log::error(kManager, "{}", text);
      m->last_error_ = std::move(text);
    }
  } else if (entry_exists(db)) {
    auto v = is_vault_file(db);
    if (v && *v) st = VaultLocked{};
  }
  m->state_->set(st);
  return m;
}

bool VaultManager::is_set_up() const { return entry_exists(data_dir_ / kVaultMetaFile); }

VaultState VaultManager::status() const { return state_->get(); }

std::optional<std::string> VaultManager::last_error() const {
  std::lock_guard lk(mu_);
  return last_error_;
}

void VaultManager::set_last_error(std::optional<std::string> text) {
  if (text) log::error(kManager, "{}", *text);
  std::lock_guard lk(mu_);
  last_error_ = std::move(text);
}

void VaultManager::add_participant(std::shared_ptr<VaultParticipant> participant) {
  std::lock_guard lk(mu_);
  participants_.push_back(std::move(participant));
}

void VaultManager::set_database(std::shared_ptr<VaultParticipant> database) {
  std::lock_guard lk(mu_);
  database_ = std::move(database);
}

std::optional<std::chrono::seconds> VaultManager::password_retry_after() const {
  std::lock_guard lk(mu_);
  if (wrong_in_a_row_ < kFreeWrongPasswords) return std::nullopt;
  const std::uint32_t over = wrong_in_a_row_ - kFreeWrongPasswords;
  const std::int64_t wait_s = over >= 9 ? kMaxBackoffSeconds : std::min<std::int64_t>(1ll << over, kMaxBackoffSeconds);
  const auto until = last_wrong_ + std::chrono::seconds(wait_s);
  const auto now = options_.clock->now();
  if (now >= until) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(left, std::chrono::seconds(1));
}

void VaultManager::note_password_result(bool wrong) {
  std::lock_guard lk(mu_);
  if (wrong) {
    ++wrong_in_a_row_;
    last_wrong_ = options_.clock->now();
  } else {
    wrong_in_a_row_ = 0;
  }
}

std::expected<Key32, VaultError> VaultManager::derive(std::string_view password,
                                                      std::span<const std::uint8_t, kVaultSaltSize> salt) const {
  auto out = argon2id(as_bytes(password), salt, options_.kdf);
  if (!out) return std::unexpected(VaultError::crypto(fmt::format("key derivation failed: {}", out.error())));
  if (out->size() != kKeySize) {
    secure_clear(out->data(), out->size());
    return std::unexpected(VaultError::crypto("key derivation failed: output length"));
  }
  Key32 key(std::span<const std::uint8_t, kKeySize>(out->data(), kKeySize));
  secure_clear(out->data(), out->size());
  return key;
}

std::expected<Key32, VaultError> VaultManager::recover_master_key(std::string_view password) const {
  std::ifstream in(data_dir_ / kVaultMetaFile, std::ios::binary);
  if (!in) return std::unexpected(VaultError::io(errno ? errno : ENOENT));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!core::is_valid_utf8(text)) return std::unexpected(VaultError::io(EILSEQ));
  auto meta = parse_vault_meta(text);
  if (!meta) return std::unexpected(VaultError::other(fmt::format("corrupt vault.meta: {}", meta.error())));
  VISTREL_TRY(auto derived, derive(password, meta->salt));
  auto opened = open_sealed(meta->encrypted_master_key, derived);
  derived.clear();
  if (!opened) return std::unexpected(VaultError::wrong_password());
  auto key = Key32::from_bytes(*opened);
  secure_clear(opened->data(), opened->size());
  if (!key) return std::unexpected(VaultError::crypto("invalid master key length"));
  return std::move(*key);
}

boost::asio::awaitable<std::expected<void, VaultError>> VaultManager::setup(std::string password) {
  auto permit = co_await op_lock_->acquire();
  if (!permit) co_return std::unexpected(VaultError::other("vault is shutting down"));
  if (is_set_up()) co_return std::unexpected(VaultError::other("vault already set up"));
  if (password.empty()) co_return std::unexpected(VaultError::other("password must not be empty"));
  VaultMeta meta;
  random_bytes(meta.salt);
  auto job = [this, &password, &meta] { return derive(password, meta.salt); };
  auto derived = co_await runtime::spawn_blocking(std::move(job));
  secure_clear(password.data(), password.size());
  if (!derived) co_return std::unexpected(derived.error());
  Key32 master = Key32::random();
  auto sealed = seal_bytes(master.bytes(), *derived);
  derived->clear();
  if (!sealed) co_return std::unexpected(sealed.error());
  meta.encrypted_master_key = std::move(*sealed);
  if (auto w = write_durably(data_dir_ / kVaultMetaFile, serialize_vault_meta(meta)); !w) {
    co_return std::unexpected(w.error());
  }
  {
    std::lock_guard lk(key_mu_);
    master_key_ = std::move(master);
  }
  state_->set(VaultUnlocked{});
  log::info(kManager, "vault setup complete");
  co_return std::expected<void, VaultError>{};
}

boost::asio::awaitable<std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>> VaultManager::lock(
    std::string password) {
  using R = std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>;
  auto permit = co_await op_lock_->acquire();
  if (!permit) co_return R(std::unexpected(VaultError::other("vault is shutting down")));
  const VaultState st = state_->get();
  if (std::holds_alternative<VaultNone>(st)) co_return R(std::unexpected(VaultError::not_set_up()));
  if (std::holds_alternative<VaultLocked>(st)) co_return R(std::unexpected(VaultError::already_locked()));
  if (std::holds_alternative<VaultMigrating>(st))
    co_return R(std::unexpected(VaultError::other("migration in progress")));
  if (auto wait = password_retry_after()) {
    co_return R(
        std::unexpected(VaultError::other(fmt::format("too many wrong passwords; try again in {} s", wait->count()))));
  }
  auto job = [this, &password] { return recover_master_key(password); };
  auto key = co_await runtime::spawn_blocking(std::move(job));
  secure_clear(password.data(), password.size());
  if (!key) {
    if (key.error().kind == VaultErrorKind::WrongPassword) note_password_result(true);
    co_return R(std::unexpected(key.error()));
  }
  note_password_result(false);
  {
    std::lock_guard lk(key_mu_);
    master_key_.reset();  // Key32 wipes itself
  }
  auto [tx, rx] = runtime::watch::channel(MigrationProgress{});
  set_last_error(std::nullopt);
  {
    std::lock_guard lk(mu_);
    migrating_ = true;
  }
  state_->set(VaultMigrating{0.0f});
  start_task(run_lock(std::move(*key), std::move(tx)));
  co_return R(std::move(rx));
}

boost::asio::awaitable<std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>> VaultManager::unlock(
    std::string password) {
  using R = std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>;
  auto permit = co_await op_lock_->acquire();
  if (!permit) co_return R(std::unexpected(VaultError::other("vault is shutting down")));
  const VaultState st = state_->get();
  if (std::holds_alternative<VaultNone>(st)) co_return R(std::unexpected(VaultError::not_set_up()));
  if (std::holds_alternative<VaultUnlocked>(st)) co_return R(std::unexpected(VaultError::already_unlocked()));
  if (std::holds_alternative<VaultMigrating>(st))
    co_return R(std::unexpected(VaultError::other("migration in progress")));
  if (auto wait = password_retry_after()) {
    co_return R(
        std::unexpected(VaultError::other(fmt::format("too many wrong passwords; try again in {} s", wait->count()))));
  }
  auto job = [this, &password] { return recover_master_key(password); };
  auto key = co_await runtime::spawn_blocking(std::move(job));
  secure_clear(password.data(), password.size());
  if (!key) {
    if (key.error().kind == VaultErrorKind::WrongPassword) note_password_result(true);
    co_return R(std::unexpected(key.error()));
  }
  note_password_result(false);
  {
    std::lock_guard lk(key_mu_);
    master_key_ = *key;
  }
  auto [tx, rx] = runtime::watch::channel(MigrationProgress{});
  set_last_error(std::nullopt);
  {
    std::lock_guard lk(mu_);
    migrating_ = true;
  }
  state_->set(VaultMigrating{0.0f});
  start_task(run_unlock(std::move(*key), std::move(tx)));
  co_return R(std::move(rx));
}

void VaultManager::start_task(boost::asio::awaitable<void> task) {
  if (options_.spawn) {
    options_.spawn(std::move(task));
  } else {
    runtime::spawn("vault_migration", std::move(task)).detach();
  }
}

boost::asio::awaitable<void> VaultManager::wait_idle() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!migrating_) co_return;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

boost::asio::awaitable<std::expected<void, std::string>> VaultManager::quiesce() {
  std::vector<std::shared_ptr<VaultParticipant>> parts;
  std::shared_ptr<VaultParticipant> db;
  {
    std::lock_guard lk(mu_);
    parts = participants_;
    db = database_;
  }
  std::string failed;
  std::size_t stopped_from = parts.size();  // parts[stopped_from..] are stopped
  for (std::size_t i = parts.size(); i-- > 0;) {
    auto r = co_await parts[i]->stop();
    if (!r) {
      failed = fmt::format("stopping {} failed: {}", parts[i]->name(), r.error());
      break;
    }
    stopped_from = i;
  }
  if (failed.empty() && db) {
    auto r = co_await db->stop();
    if (!r) failed = fmt::format("suspending the {} failed: {}", db->name(), r.error());
  }
  if (failed.empty()) co_return std::expected<void, std::string>{};
  for (std::size_t i = stopped_from; i < parts.size(); ++i) {
    auto r = co_await parts[i]->start();
    if (!r) log::error(kManager, "restarting {} failed: {}", parts[i]->name(), r.error());
  }
  co_return std::unexpected(std::move(failed));
}

boost::asio::awaitable<std::vector<std::string>> VaultManager::restart() {
  std::vector<std::shared_ptr<VaultParticipant>> parts;
  std::shared_ptr<VaultParticipant> db;
  {
    std::lock_guard lk(mu_);
    parts = participants_;
    db = database_;
  }
  std::vector<std::string> errors;
  if (db) {
    auto r = co_await db->start();
    if (!r) errors.push_back(fmt::format("reopening the {} failed: {}", db->name(), r.error()));
  }
  for (const auto& p : parts) {
    auto r = co_await p->start();
    if (!r) errors.push_back(fmt::format("starting {} failed: {}", p->name(), r.error()));
  }
  co_return errors;
}

boost::asio::awaitable<void> VaultManager::run_lock(Key32 key, runtime::watch::Sender<MigrationProgress> progress) {
  auto self = shared_from_this();
  auto finish = [this](VaultState st) {
    state_->set(st);
    std::lock_guard lk(mu_);
    migrating_ = false;
  };
  auto keep_key = [this, &key] {
    std::lock_guard lk(key_mu_);
    master_key_ = key;
  };

  auto quiet = co_await quiesce();
  if (!quiet) {
    keep_key();
    set_last_error(fmt::format("lock aborted: {}", quiet.error()));
    finish(VaultUnlocked{});
    co_return;
  }
  auto job = [this, &key, &progress] { return lock_files(data_dir_, key, progress, *state_); };
  LockOutcome out = co_await runtime::spawn_blocking(std::move(job));

  if (out.end == LockEnd::locked) {
    key.clear();
    finish(VaultLocked{});
    log::info(kManager, "vault locked");
    co_return;
  }
  if (out.end == LockEnd::undo_failed) {
    key.clear();
    set_last_error(
        fmt::format("lock failed on {} files (first: {}) and could not be undone; these files are not "
                    "encrypted: {} \u2014 unlock to repair",
                    out.failures.size(), describe_failures(out.failures), join_paths(out.plain, 50)));
    finish(VaultLocked{});
    co_return;
  }
  std::string why = out.end == LockEnd::aborted
                        ? fmt::format("lock aborted before any file changed: {}", out.error)
                        : fmt::format("lock failed on {} files (first: {}); every file was restored",
                                      out.failures.size(), describe_failures(out.failures));
  auto errors = co_await restart();
  for (const auto& e : errors) why += "; " + e;
  keep_key();
  set_last_error(std::move(why));
  finish(VaultUnlocked{});
}

boost::asio::awaitable<void> VaultManager::run_unlock(Key32 key, runtime::watch::Sender<MigrationProgress> progress) {
  auto self = shared_from_this();
  auto finish = [this](VaultState st) {
    state_->set(st);
    std::lock_guard lk(mu_);
    migrating_ = false;
  };
  auto job = [this, &key, &progress] { return unlock_files(data_dir_, key, progress, *state_); };
  UnlockOutcome out = co_await runtime::spawn_blocking(std::move(job));
  key.clear();
  if (out.database) {
    {
      std::lock_guard lk(key_mu_);
      master_key_.reset();
    }
    set_last_error(
        fmt::format("unlock failed: {}: {}; the vault stays locked", out.database->path.string(), out.database->error));
    finish(VaultLocked{});
    co_return;
  }
  auto errors = co_await restart();
  std::string why;
  if (!out.failures.empty()) {
    why = fmt::format("{} files could not be decrypted and stay encrypted (the next unlock retries them): ",
                      out.failures.size());
    for (std::size_t i = 0; i < out.failures.size() && i < 50; ++i) {
      if (i) why += ", ";
      why += out.failures[i].path.string();
    }
  }
  for (const auto& e : errors) why += (why.empty() ? "" : "; ") + e;
  if (!why.empty()) set_last_error(std::move(why));
  finish(VaultUnlocked{});
  log::info(kManager, "vault unlocked");
}

}  // namespace vistrel::vault
