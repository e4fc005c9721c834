#pragma once
// The `record` command: assemble the settings, check the machine, open the database and the
// secret store, start screen capture, serve the HTTP API, and on any ending (interrupt,
// terminate signal, auto-destruct, capture end, server end) stop everything in one order with
// bounded waits so writes made before the signal are stored.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/engine/cli/commands.hpp"
#include "vistrel/engine/entry.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::secrets {
class SecretStore;
}
namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::engine::server {
struct AppState;
}
namespace vistrel::engine::snapshot_compaction {
struct WorkerConfig;
}
namespace vistrel::audio {
class AudioManager;
}

namespace vistrel::engine::record {

inline constexpr std::string_view kTarget = "vistrel_engine::record";

// Log events made before logging exists: installed as the sink during the settings assembly,
// then replayed in order once the real logging is installed.
class BufferedLog final : public log::Sink {
 public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
  };
  bool enabled(log::Level level, std::string_view) const override { return level >= log::Level::debug; }
  void write(log::Level level, std::string_view target, std::string_view message) override;
  void add(log::Level level, std::string message) { write(level, kTarget, message); }
  // Emits every event through the installed sink and empties the buffer.
  void replay();
  std::vector<Event> events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// ---- API key --------------------------------------------------------------------------------

struct ResolvedKey {
  std::string key;
  std::string source;  // "VISTREL_API_KEY env", "settings", "secret store", "legacy auth.json", "auto-generated"
};

// "vl-" and 32 lower-case hex digits from the system's random source.
std::string generate_api_key();

// The "token" member of "<home>/.vistrel/auth.json" when it is a non-empty string.
std::optional<std::string> read_legacy_auth_token(const core::EnvReader& env = core::process_env_reader());

// Settings key, stored key, legacy token, generated key: first match wins. Never fails.
ResolvedKey resolve_local_api_key(std::string_view settings_key, const std::optional<std::string>& stored_key,
                                  const core::EnvReader& env = core::process_env_reader());

// The stored "api_auth_key" as the resolver sees it.
struct StoredKey {
  bool read_failed = false;
  std::optional<std::string> value;  // valid UTF-8, not empty
};

// The API-auth switch: `--api-auth`, forced on by `--listen-on-lan` (with a warning).
bool api_auth_switch(const cli::RecordArgs& args, BufferedLog& log);

// Reads "api_auth_key" from `store` (may be null), chooses the key (VISTREL_API_KEY first) and
// writes it back when it changed; a stored key that could not be read is never overwritten.
// Logs the source label, never the key.
boost::asio::awaitable<std::optional<ResolvedKey>> resolve_key_with_store(std::shared_ptr<secrets::SecretStore> store,
                                                                          std::string settings_key,
                                                                          const core::EnvReader& env);

// Opens the start-up's secret store with `open`; on success tightens the credential files and
// imports the legacy token files. A failed open is logged and leaves both alone.
using SecretStoreOpener =
    std::function<boost::asio::awaitable<std::expected<std::shared_ptr<secrets::SecretStore>, std::string>>()>;
boost::asio::awaitable<std::shared_ptr<secrets::SecretStore>> start_secret_store(std::filesystem::path data_dir,
                                                                                 SecretStoreOpener open);

// ---- preflight ------------------------------------------------------------------------------

// Binds and listens on 127.0.0.1:`port` with address reuse, then closes. False when taken.
bool port_is_free(std::uint16_t port);

// Permission states as the platform reports them.
struct PermissionState {
  bool screen_missing = false;
  bool microphone_missing = false;
  bool accessibility_missing = false;
};

// The least of the platform's permission probe: scripted states for tests; on Linux the
// permission readings (screen layer, AT-SPI, PulseAudio asks no consent).
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual PermissionState check() = 0;
  // The permission report of one more check through `err`; true when the needed ones are granted.
  virtual bool report(bool check_screen, bool check_microphone, const std::function<void(std::string_view)>& err);
  static std::shared_ptr<PermissionProbe> linux_probe();
  // Returns the states in turn, the last one repeated.
  static std::shared_ptr<PermissionProbe> scripted(std::vector<PermissionState> states);
};

inline constexpr std::chrono::seconds kPermissionWaitLimit{120};
inline constexpr std::chrono::seconds kPermissionPollInterval{2};

// The permission loop, on the runtime's clock (an async sleep between checks). Writes its lines
// through `err`. After 120 s it writes "timed out waiting for permissions." and the report, and
// fails with that text unless the report finds the needed permissions granted.
boost::asio::awaitable<EngineResult> wait_for_permissions(PermissionProbe& probe, bool disable_vision,
                                                          bool disable_audio,
                                                          std::function<void(std::string_view)> err);

// ---- audio ----------------------------------------------------------------------------------

// The audio manager's life-cycle operations as the start-up and shutdown use them.
class AudioService {
 public:
  virtual ~AudioService() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> start() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop() = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> stop_output_devices_for_drm() = 0;
};

// The start-up's service over the audio manager. Stop of a manager that never ran still logs
// "audio manager stopped"; shutdown releases what the manager holds.
std::shared_ptr<AudioService> manager_audio_service(std::shared_ptr<audio::AudioManager> manager);

// The devices to record, as "<name> (input)" texts: the default input when nothing is configured,
// the system default is followed, or the list is the lone "default"; otherwise the entries that
// parse ("default" skipped). Warns for what it skips and when nothing is left.
std::vector<std::string> select_audio_devices(const std::vector<std::string>& configured, bool use_system_default,
                                              const std::function<std::optional<std::string>()>& default_input);

inline constexpr std::chrono::seconds kAudioStartDelay{10};
// Starts audio 10 s in (the runtime's clock); then, with protected content in front and the
// setting on, stops the output devices at once. A failed start is logged and ends the task.
boost::asio::awaitable<void> audio_manager_start_task(std::shared_ptr<AudioService> audio, bool pause_on_drm);

// Start does nothing, stop logs "audio manager stopped".
class DisabledAudioService final : public AudioService {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> start() override;
  boost::asio::awaitable<std::expected<void, std::string>> stop() override;
  boost::asio::awaitable<void> shutdown() override;
  boost::asio::awaitable<std::expected<void, std::string>> stop_output_devices_for_drm() override;
};

// ---- auto-destruct --------------------------------------------------------------------------

// Whether `pid` names a live process. 0 and anything above 2147483647 count as gone.
bool process_alive(std::uint64_t pid);

inline constexpr std::chrono::seconds kAutoDestructInterval{5};

// Polls `alive` every 5 s on the runtime's clock; when it turns false, logs and returns.
boost::asio::awaitable<void> auto_destruct_watch(std::uint64_t pid, std::function<bool(std::uint64_t)> alive);

// ---- the command ----------------------------------------------------------------------------

struct RecordDeps {
  core::EnvReader env = core::process_env_reader();
  std::shared_ptr<PermissionProbe> permissions;        // null: the Linux probe
  std::shared_ptr<AudioService> audio;                 // null: the service over the audio manager
  std::shared_ptr<class CrashReportSink> crash_sink;   // null: the build's (none without a DSN)
  std::function<void(std::string_view)> write_stderr;  // null: standard error
  // Signals that end recording; empty: SIGINT and SIGTERM.
  std::vector<int> stop_signals;
  std::chrono::milliseconds vision_stop_limit{10'000};
  std::chrono::milliseconds ui_stop_limit{5'000};
  // A checkpoint waits up to SQLite's busy time-out (5 s) for readers, then writes pages back.
  std::chrono::milliseconds checkpoint_stop_limit{10'000};
  // Called once with the database as opened (tests read its configuration).
  std::function<void(const std::shared_ptr<db::DatabaseManager>&)> database_opened;
  // Called once with the server's shared state before serving begins (tests look into it).
  std::function<void(const std::shared_ptr<server::AppState>&)> serving_state;
  // Adjusts snapshot compaction before each start (tests shorten its waits); empty: as shipped.
  std::function<void(snapshot_compaction::WorkerConfig&)> compaction_config;
  // A stop abandons the running batch, which kills its encoder: this bounds only the rest.
  std::chrono::milliseconds compaction_stop_limit{10'000};
};

// The whole `record` command for a prepared data folder.
boost::asio::awaitable<EngineResult> run_record(cli::RecordArgs args, cli::RecordExplicitFlags flags,
                                                std::filesystem::path data_dir, RecordDeps deps = {});

}  // namespace vistrel::engine::record
