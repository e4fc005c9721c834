#pragma once
// The vault of one data folder: set-up, lock and unlock with their migrations, and the quiesce
// around them. Nothing is encrypted while anything still writes: a lock stops the participants
// (newest first), then suspends the database, and only then touches files; an unlock decrypts,
// resumes the database and starts the participants again.
//
// A lock is all-or-nothing: a file that fails undoes the pass and the vault stays unlocked.
// An unlock stops, locked, when the database cannot be decrypted; media that fail stay
// encrypted and are retried by the next unlock. Either outcome shows in last_error().
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/watch.hpp"
#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/crypto.hpp"
#include "vistrel/vault/error.hpp"
#include "vistrel/vault/key.hpp"
#include "vistrel/vault/vault_state.hpp"

namespace vistrel::vault {

namespace fs = std::filesystem;

inline constexpr std::string_view kVaultMetaFile = "vault.meta";
inline constexpr std::string_view kVaultMarkerFile = ".vault_locked";
inline constexpr std::string_view kVaultJournalFile = ".vault_journal";
inline constexpr std::string_view kVaultMarkerText = "locked";
inline constexpr std::string_view kJournalLockHeader = "vistrel-vault-journal v1 lock";
inline constexpr std::string_view kJournalUnlockHeader = "vistrel-vault-journal v1 unlock";

struct MigrationProgress {
  std::uint64_t files_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  bool operator==(const MigrationProgress&) const = default;
};

// Something that writes the database or the data folder and must be still while files are
// encrypted or decrypted. Errors are texts (they end up in last_error).
class VaultParticipant {
 public:
  virtual ~VaultParticipant() = default;
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> start() = 0;
};

using ParticipantStep = std::function<boost::asio::awaitable<std::expected<void, std::string>>()>;
std::shared_ptr<VaultParticipant> make_participant(std::string name, ParticipantStep stop, ParticipantStep start);

struct VaultMeta {
  std::array<std::uint8_t, kVaultSaltSize> salt{};
  Bytes encrypted_master_key;
};

// Two-space pretty JSON, one array element per line, no final line feed.
std::string serialize_vault_meta(const VaultMeta& meta);
// The object form (members in any order, others ignored, each once, salt of 32) or the array
// form [salt, key]. Error: the reader's message.
std::expected<VaultMeta, std::string> parse_vault_meta(std::string_view text);

// The paths a lock encrypts, relative to the data folder: the database trio and the folders.
const std::vector<std::string_view>& vault_covered_paths();
// Regular files below `folder`, at any depth, in listing order; links are neither followed nor
// listed; "*.vault_tmp" and ".vault_journal" are left out; unreadable entries are skipped.
std::vector<fs::path> list_vault_files(const fs::path& folder);
// Every covered file of the data folder: the database files first, then the folders' files.
std::vector<fs::path> list_covered_files(const fs::path& data_dir);
// Removes "*.vault_tmp" below the covered paths (links not followed); the removed paths.
std::vector<fs::path> remove_vault_temps(const fs::path& data_dir);

struct VaultJournal {
  std::optional<std::string> direction;  // "lock" / "unlock"; none for a journal without a header
  std::set<fs::path> paths;              // normalised
};
// A missing journal is empty; reading stops at the first line that is not UTF-8.
VaultJournal read_vault_journal(const fs::path& journal);

struct VaultOptions {
  // The password key derivation (tests lower the cost; the default is the stored format's).
  Argon2idParams kdf;
  // Drives the wrong-password back-off (virtual in tests).
  std::shared_ptr<runtime::Clock> clock;
  // Runs a migration on the async runtime; empty: spawned detached on the current one.
  std::function<void(boost::asio::awaitable<void>)> spawn;
};

class VaultManager : public std::enable_shared_from_this<VaultManager> {
 public:
  // Works out the state from the folder and removes temp files a kill left behind. Never fails.
  static std::shared_ptr<VaultManager> create(fs::path data_dir, VaultOptions options = {});
  ~VaultManager();

  bool is_set_up() const;
  VaultState status() const;
  std::optional<std::string> last_error() const;
  const std::shared_ptr<VaultStateHolder>& state_holder() const { return state_; }
  const fs::path& data_dir() const { return data_dir_; }

  // Participants are stopped in reverse order of registration and started in order; the
  // database is suspended after all of them stopped and resumed before any starts.
  void add_participant(std::shared_ptr<VaultParticipant> participant);
  void set_database(std::shared_ptr<VaultParticipant> database);

  boost::asio::awaitable<std::expected<void, VaultError>> setup(std::string password);
  boost::asio::awaitable<std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>> lock(
      std::string password);
  boost::asio::awaitable<std::expected<runtime::watch::Receiver<MigrationProgress>, VaultError>> unlock(
      std::string password);

  // After 5 wrong passwords in a row: how long lock and unlock still refuse.
  std::optional<std::chrono::seconds> password_retry_after() const;
  // Completes once no migration runs.
  boost::asio::awaitable<void> wait_idle();

 private:
  struct Participants;
  VaultManager(fs::path data_dir, VaultOptions options);
  std::expected<Key32, VaultError> recover_master_key(std::string_view password) const;
  std::expected<Key32, VaultError> derive(std::string_view password,
                                          std::span<const std::uint8_t, kVaultSaltSize> salt) const;
  void note_password_result(bool wrong);
  void set_last_error(std::optional<std::string> text);
  boost::asio::awaitable<void> run_lock(Key32 key, runtime::watch::Sender<MigrationProgress> progress);
  boost::asio::awaitable<void> run_unlock(Key32 key, runtime::watch::Sender<MigrationProgress> progress);
  boost::asio::awaitable<std::expected<void, std::string>> quiesce();
  boost::asio::awaitable<std::vector<std::string>> restart();
  void start_task(boost::asio::awaitable<void> task);

  fs::path data_dir_;
  VaultOptions options_;
  std::shared_ptr<VaultStateHolder> state_;
  // The master key while unlocked.
  mutable std::mutex key_mu_;
  std::optional<Key32> master_key_;
  // One set-up, lock or unlock from its check to its switch (and so one derivation at a time).
  std::shared_ptr<runtime::Semaphore> op_lock_;
  mutable std::mutex mu_;
  std::optional<std::string> last_error_;
  std::vector<std::shared_ptr<VaultParticipant>> participants_;
  std::shared_ptr<VaultParticipant> database_;
  std::uint32_t wrong_in_a_row_ = 0;
  runtime::Instant last_wrong_{};
  bool migrating_ = false;
};

}  // namespace vistrel::vault
