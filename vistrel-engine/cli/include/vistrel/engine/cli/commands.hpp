#pragma once
// The typed command value that a successful parse produces: one payload per sub-command,
// fields named as the option ids. Plain records only; the parser stays in the sources.
// A group's variants are namespace-level records (`PipeList`) that the group also names by
// their short form (`PipeCommand::List`).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vistrel/engine/cli/value_sets.hpp"

namespace vistrel::engine::cli {

// The options of `record`, in definition order. The initialisers are the grammar's defaults
// (the engine default depends on the machine; see record_default_texts()).
struct RecordArgs {
  std::uint64_t audio_chunk_duration = 30;
  std::uint16_t port = 3030;
  bool disable_audio = false;
  std::vector<std::string> audio_device;
  bool use_system_default_audio = true;
  bool experimental_coreaudio_system_audio = false;
  bool windows_input_aec_enabled = false;
  bool macos_input_vpio_enabled = false;
  std::optional<std::string> data_dir;
  bool debug = false;
  CliAudioTranscriptionEngine audio_transcription_engine = CliAudioTranscriptionEngine::Parakeet;
  std::vector<std::uint32_t> monitor_id;
  bool use_all_monitors = true;
  std::vector<Language> language;
  bool use_pii_removal = true;
  bool async_pii_redaction = false;
  bool async_image_pii_redaction = false;
  std::string pii_backend = "local";
  std::vector<std::string> pii_redaction_labels{"secret"};
  bool filter_music = false;
  bool disable_vision = false;
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  std::vector<std::string> ignored_urls;
  std::vector<std::string> ignored_meeting_apps;
  std::optional<std::string> deepgram_api_key;  // secret
  std::optional<std::uint32_t> auto_destruct_pid;
  TranscriptionMode transcription_mode = TranscriptionMode::Batch;
  bool disable_telemetry = false;
  std::string video_quality = "balanced";
  std::optional<std::uint64_t> idle_capture_interval_ms;
  std::optional<std::uint64_t> visual_check_interval_ms;
  std::optional<double> visual_change_threshold;
  std::optional<std::uint64_t> min_capture_interval_ms;
  std::optional<bool> capture_on_keystroke;
  std::optional<bool> capture_on_clipboard;
  std::optional<bool> capture_scroll;
  bool prioritize_input_latency = false;
  std::string extraction_thread_priority = "below_normal";
  std::uint64_t pause_extraction_on_input_ms = 150;
  bool enable_sync = false;
  bool enable_mdns = false;
  std::optional<std::string> sync_token;     // secret
  std::optional<std::string> sync_password;  // secret
  std::uint64_t sync_interval_secs = 300;
  std::optional<std::string> sync_machine_id;
  bool pause_on_drm_content = false;
  bool disable_clipboard_capture = false;
  bool disable_keyboard_capture = false;
  bool disable_file_logging = false;
  bool api_auth = true;
  bool listen_on_lan = false;
  bool encrypt_secrets = false;
  std::uint32_t retention_days = 14;
  RetentionMode retention_mode = RetentionMode::Media;
  bool disable_snapshot_compaction = false;
  bool disable_meeting_detector = false;
  bool schedule_enabled = false;
  std::vector<ScheduleRule> schedule_rules;
  friend bool operator==(const RecordArgs&, const RecordArgs&) = default;
};

// Which `record` options were typed on the command line (never a default or an environment
// variable). All false for every other sub-command.
struct RecordExplicitFlags {
  bool audio_chunk_duration = false;
  bool port = false;
  bool disable_audio = false;
  bool audio_device = false;
  bool use_system_default_audio = false;
  bool experimental_coreaudio_system_audio = false;
  bool windows_input_aec_enabled = false;
  bool macos_input_vpio_enabled = false;
  bool audio_transcription_engine = false;
  bool monitor_id = false;
  bool use_all_monitors = false;
  bool language = false;
  bool use_pii_removal = false;
  bool async_pii_redaction = false;
  bool async_image_pii_redaction = false;
  bool pii_backend = false;
  bool pii_redaction_labels = false;
  bool filter_music = false;
  bool disable_vision = false;
  bool ignored_windows = false;
  bool included_windows = false;
  bool ignored_urls = false;
  bool ignored_meeting_apps = false;
  bool deepgram_api_key = false;
  bool transcription_mode = false;
  bool disable_telemetry = false;
  bool video_quality = false;
  bool pause_on_drm_content = false;
  bool disable_clipboard_capture = false;
  bool disable_keyboard_capture = false;
  bool api_auth = false;
  bool listen_on_lan = false;
  bool encrypt_secrets = false;
  bool disable_snapshot_compaction = false;
  bool disable_meeting_detector = false;
  bool schedule_enabled = false;
  bool schedule_rules = false;
  friend bool operator==(const RecordExplicitFlags&, const RecordExplicitFlags&) = default;
};

inline constexpr std::size_t kRecordExplicitFlagCount = 37;

struct RecordExplicitFlag {
  std::string_view id;
  bool RecordExplicitFlags::*member;
};

// The 37 marks by index, in the order of their ids.
const std::array<RecordExplicitFlag, kRecordExplicitFlagCount>& record_explicit_flag_table() noexcept;

struct StatusArgs {
  bool json = false;
  std::optional<std::string> data_dir;
  std::uint16_t port = 3030;
  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};

struct SearchArgs {
  std::optional<std::string> q;
  std::string content_type = "all";
  std::uint32_t limit = 10;
  std::uint32_t offset = 0;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> browser_url;
  std::optional<std::string> frame_name;
  std::optional<std::string> speaker;
  bool focused = false;
  bool on_screen = false;
  std::optional<std::string> device_name;
  std::optional<std::string> machine_id;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::uint64_t> max_content_length;
  std::optional<std::string> data_dir;
  bool json = false;
  friend bool operator==(const SearchArgs&, const SearchArgs&) = default;
};

// ---- team ----

struct TeamDevicesArgs {
  bool raw = false;
  friend bool operator==(const TeamDevicesArgs&, const TeamDevicesArgs&) = default;
};
struct TeamSearchArgs {
  std::string query;
  std::optional<std::string> device_id;
  std::optional<std::string> app;
  std::optional<std::string> since;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::uint32_t limit = 20;
  bool raw = false;
  friend bool operator==(const TeamSearchArgs&, const TeamSearchArgs&) = default;
};
struct TeamRecordsArgs {
  std::string device_id;
  std::string kind = "all";
  std::optional<std::string> since;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::uint32_t limit = 50;
  bool raw = false;
  friend bool operator==(const TeamRecordsArgs&, const TeamRecordsArgs&) = default;
};
struct TeamCommand {
  std::variant<TeamDevicesArgs, TeamSearchArgs, TeamRecordsArgs> value;
  friend bool operator==(const TeamCommand&, const TeamCommand&) = default;
};

// ---- pipe models ----

struct PipeModelList {
  bool json = false;
  friend bool operator==(const PipeModelList&, const PipeModelList&) = default;
};
struct PipeModelShow {
  std::string id;
  bool json = false;
  friend bool operator==(const PipeModelShow&, const PipeModelShow&) = default;
};
struct PipeModelCreate {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> url;
  std::optional<std::string> api_key;  // secret
  std::optional<std::string> prompt;
  std::optional<std::int64_t> max_context_chars;
  std::optional<std::int64_t> max_tokens;
  bool set_default = false;
  friend bool operator==(const PipeModelCreate&, const PipeModelCreate&) = default;
};
struct PipeModelUpdate {
  std::string id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> url;      // present and empty: clear it
  std::optional<std::string> api_key;  // secret; present and empty: clear it
  std::optional<std::string> prompt;
  std::optional<std::int64_t> max_context_chars;
  std::optional<std::int64_t> max_tokens;
  bool set_default = false;
  bool unset_default = false;
  friend bool operator==(const PipeModelUpdate&, const PipeModelUpdate&) = default;
};
struct PipeModelSetDefault {
  std::string id;
  friend bool operator==(const PipeModelSetDefault&, const PipeModelSetDefault&) = default;
};
struct PipeModelDelete {
  std::string id;
  bool force = false;
  friend bool operator==(const PipeModelDelete&, const PipeModelDelete&) = default;
};
struct PipeModelCommand {
  using List = PipeModelList;
  using Show = PipeModelShow;
  using Create = PipeModelCreate;
  using Update = PipeModelUpdate;
  using SetDefault = PipeModelSetDefault;
  using Delete = PipeModelDelete;
  std::variant<List, Show, Create, Update, SetDefault, Delete> value;
  friend bool operator==(const PipeModelCommand&, const PipeModelCommand&) = default;
};

// ---- pipe ----

struct PipeList {
  bool json = false;
  friend bool operator==(const PipeList&, const PipeList&) = default;
};
struct PipeInstall {
  std::string source;
  friend bool operator==(const PipeInstall&, const PipeInstall&) = default;
};
struct PipeEnable {
  std::string name;
  friend bool operator==(const PipeEnable&, const PipeEnable&) = default;
};
struct PipeDisable {
  std::string name;
  friend bool operator==(const PipeDisable&, const PipeDisable&) = default;
};
struct PipeRun {
  std::string name;
  friend bool operator==(const PipeRun&, const PipeRun&) = default;
};
struct PipeLogs {
  std::string name;
  bool follow = false;
  friend bool operator==(const PipeLogs&, const PipeLogs&) = default;
};
struct PipeDelete {
  std::string name;
  friend bool operator==(const PipeDelete&, const PipeDelete&) = default;
};
struct PipeModels {
  PipeModelCommand command;
  friend bool operator==(const PipeModels&, const PipeModels&) = default;
};
struct PipePublish {
  std::string name;
  friend bool operator==(const PipePublish&, const PipePublish&) = default;
};
struct PipeSearch {
  std::string query;
  friend bool operator==(const PipeSearch&, const PipeSearch&) = default;
};
struct PipeInfo {
  std::string slug;
  friend bool operator==(const PipeInfo&, const PipeInfo&) = default;
};
struct PipeStatus {
  std::string slug;
  friend bool operator==(const PipeStatus&, const PipeStatus&) = default;
};
struct PipeSetPreset {
  std::string name;
  std::vector<std::string> preset;  // the fallback chain, in command-line order
  friend bool operator==(const PipeSetPreset&, const PipeSetPreset&) = default;
};
struct PipeCommand {
  using List = PipeList;
  using Install = PipeInstall;
  using Enable = PipeEnable;
  using Disable = PipeDisable;
  using Run = PipeRun;
  using Logs = PipeLogs;
  using Delete = PipeDelete;
  using Models = PipeModels;
  using Publish = PipePublish;
  using Search = PipeSearch;
  using Info = PipeInfo;
  using Status = PipeStatus;
  using SetPreset = PipeSetPreset;
  std::variant<List, Install, Enable, Disable, Run, Logs, Delete, Models, Publish, Search, Info, Status, SetPreset>
      value;
  friend bool operator==(const PipeCommand&, const PipeCommand&) = default;
};

// ---- audio, vision ----

struct AudioList {
  OutputFormat output = OutputFormat::Text;
  friend bool operator==(const AudioList&, const AudioList&) = default;
};
struct AudioCommand {
  using List = AudioList;
  std::variant<List> value;
  friend bool operator==(const AudioCommand&, const AudioCommand&) = default;
};

struct VisionList {
  OutputFormat output = OutputFormat::Text;
  friend bool operator==(const VisionList&, const VisionList&) = default;
};
struct VisionCommand {
  using List = VisionList;
  std::variant<List> value;
  friend bool operator==(const VisionCommand&, const VisionCommand&) = default;
};

// ---- sync ----

struct RemoteSyncArgs {
  std::string host;
  std::string user;
  std::string key_path;  // as typed; "~" is not expanded here
  std::string remote_path;
  std::uint16_t port = 22;
  friend bool operator==(const RemoteSyncArgs&, const RemoteSyncArgs&) = default;
};

struct RemoteSyncTest {
  RemoteSyncArgs args;
  friend bool operator==(const RemoteSyncTest&, const RemoteSyncTest&) = default;
};
struct RemoteSyncNow {
  RemoteSyncArgs args;
  std::optional<std::string> data_dir;
  friend bool operator==(const RemoteSyncNow&, const RemoteSyncNow&) = default;
};
struct RemoteSyncDiscover {
  bool json = false;
  friend bool operator==(const RemoteSyncDiscover&, const RemoteSyncDiscover&) = default;
};
struct RemoteSyncCommand {
  using Test = RemoteSyncTest;
  using Now = RemoteSyncNow;
  using Discover = RemoteSyncDiscover;
  std::variant<Test, Now, Discover> value;
  friend bool operator==(const RemoteSyncCommand&, const RemoteSyncCommand&) = default;
};

struct SyncStatus {
  OutputFormat output = OutputFormat::Text;
  std::uint16_t port = 3030;
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};
struct SyncNow {
  std::uint16_t port = 3030;
  friend bool operator==(const SyncNow&, const SyncNow&) = default;
};
struct SyncDownload {
  std::uint32_t hours = 24;
  std::uint16_t port = 3030;
  friend bool operator==(const SyncDownload&, const SyncDownload&) = default;
};
struct SyncRemote {
  RemoteSyncCommand command;
  friend bool operator==(const SyncRemote&, const SyncRemote&) = default;
};
struct SyncCommand {
  using Status = SyncStatus;
  using Now = SyncNow;
  using Download = SyncDownload;
  using Remote = SyncRemote;
  std::variant<Status, Now, Download, Remote> value;
  friend bool operator==(const SyncCommand&, const SyncCommand&) = default;
};

// ---- mcp, connection, vault, auth, db, backup, export ----

struct McpSetup {
  std::optional<std::string> directory;
  OutputFormat output = OutputFormat::Text;
  std::uint16_t port = 3030;
  bool update = false;
  bool purge = false;
  friend bool operator==(const McpSetup&, const McpSetup&) = default;
};
struct McpCommand {
  using Setup = McpSetup;
  std::variant<Setup> value;
  friend bool operator==(const McpCommand&, const McpCommand&) = default;
};

struct ConnectionList {
  bool json = false;
  friend bool operator==(const ConnectionList&, const ConnectionList&) = default;
};
struct ConnectionGet {
  std::string id;
  bool json = false;
  friend bool operator==(const ConnectionGet&, const ConnectionGet&) = default;
};
struct ConnectionSet {
  std::string id;
  std::vector<std::string> credentials;  // secret "key=value" words, unsplit, in order
  friend bool operator==(const ConnectionSet&, const ConnectionSet&) = default;
};
struct ConnectionTest {
  std::string id;
  friend bool operator==(const ConnectionTest&, const ConnectionTest&) = default;
};
struct ConnectionRemove {
  std::string id;
  friend bool operator==(const ConnectionRemove&, const ConnectionRemove&) = default;
};
struct ConnectionCommand {
  using List = ConnectionList;
  using Get = ConnectionGet;
  using Set = ConnectionSet;
  using Test = ConnectionTest;
  using Remove = ConnectionRemove;
  std::variant<List, Get, Set, Test, Remove> value;
  friend bool operator==(const ConnectionCommand&, const ConnectionCommand&) = default;
};

struct VaultStatus {
  friend bool operator==(const VaultStatus&, const VaultStatus&) = default;
};
struct VaultSetup {
  friend bool operator==(const VaultSetup&, const VaultSetup&) = default;
};
struct VaultLock {
  std::uint16_t port = 3030;
  friend bool operator==(const VaultLock&, const VaultLock&) = default;
};
struct VaultUnlock {
  friend bool operator==(const VaultUnlock&, const VaultUnlock&) = default;
};
struct VaultCommand {
  using Status = VaultStatus;
  using Setup = VaultSetup;
  using Lock = VaultLock;
  using Unlock = VaultUnlock;
  std::variant<Status, Setup, Lock, Unlock> value;
  friend bool operator==(const VaultCommand&, const VaultCommand&) = default;
};

struct AuthToken {
  friend bool operator==(const AuthToken&, const AuthToken&) = default;
};
struct AuthCommand {
  using Token = AuthToken;
  std::variant<Token> value;
  friend bool operator==(const AuthCommand&, const AuthCommand&) = default;
};

struct DbCheck {
  friend bool operator==(const DbCheck&, const DbCheck&) = default;
};
struct DbRecover {
  bool force = false;
  friend bool operator==(const DbRecover&, const DbRecover&) = default;
};
struct DbCleanup {
  bool apply = false;
  bool force = false;
  friend bool operator==(const DbCleanup&, const DbCleanup&) = default;
};
struct DbUnlock {
  bool force = false;
  friend bool operator==(const DbUnlock&, const DbUnlock&) = default;
};
struct DbCommand {
  using Check = DbCheck;
  using Recover = DbRecover;
  using Cleanup = DbCleanup;
  using Unlock = DbUnlock;
  std::variant<Check, Recover, Cleanup, Unlock> value;
  friend bool operator==(const DbCommand&, const DbCommand&) = default;
};

struct BackupCheckpoint {
  friend bool operator==(const BackupCheckpoint&, const BackupCheckpoint&) = default;
};
struct BackupExport {
  std::optional<std::string> output;
  friend bool operator==(const BackupExport&, const BackupExport&) = default;
};
struct BackupCommand {
  using Checkpoint = BackupCheckpoint;
  using Export = BackupExport;
  std::variant<Checkpoint, Export> value;
  friend bool operator==(const BackupCommand&, const BackupCommand&) = default;
};

// `backup`'s payload: the nested command, then the group's own `--data-dir`.
struct BackupArgs {
  BackupCommand command;
  std::optional<std::string> data_dir;
  friend bool operator==(const BackupArgs&, const BackupArgs&) = default;
};

struct InstallArgs {
  std::string url;  // the starter-bundle manifest when not given
  bool allow_untrusted = false;
  friend bool operator==(const InstallArgs&, const InstallArgs&) = default;
};

struct ExportArgs {
  std::optional<std::int64_t> meeting_id;
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> output;
  std::optional<std::string> data_dir;
  bool open = false;
  friend bool operator==(const ExportArgs&, const ExportArgs&) = default;
};

// The payload-less commands.
struct LoginArgs {
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};
struct LogoutArgs {
  friend bool operator==(const LogoutArgs&, const LogoutArgs&) = default;
};
struct WhoamiArgs {
  friend bool operator==(const WhoamiArgs&, const WhoamiArgs&) = default;
};
struct SurveyArgs {
  friend bool operator==(const SurveyArgs&, const SurveyArgs&) = default;
};
struct DoctorArgs {
  friend bool operator==(const DoctorArgs&, const DoctorArgs&) = default;
};

// One alternative per top-level sub-command, in the order of the tree.
using CliCommand =
    std::variant<RecordArgs, StatusArgs, SearchArgs, TeamCommand, PipeCommand, AudioCommand, VisionCommand, SyncCommand,
                 McpCommand, ConnectionCommand, VaultCommand, InstallArgs, LoginArgs, LogoutArgs, WhoamiArgs,
                 SurveyArgs, DoctorArgs, AuthCommand, DbCommand, BackupArgs, ExportArgs>;

// The sub-command word of each alternative ("record", ..., "export"), by variant index.
std::string_view command_name(const CliCommand& command) noexcept;

struct Cli {
  CliCommand command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace vistrel::engine::cli
