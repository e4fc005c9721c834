#pragma once
// A JSON picture of the typed command value for table-driven tests. Secrets are masked so that
// a failing expectation never prints one.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/engine/cli/commands.hpp"

namespace vistrel::engine::cli::testing {

using Json = nlohmann::ordered_json;

inline Json dump(bool v) { return v; }
inline Json dump(std::uint16_t v) { return v; }
inline Json dump(std::uint32_t v) { return v; }
inline Json dump(std::uint64_t v) { return v; }
inline Json dump(std::int64_t v) { return v; }
inline Json dump(double v) { return v; }
inline Json dump(const std::string& v) { return v; }
inline Json dump(CliAudioTranscriptionEngine v) { return std::string(value_name(v)); }
inline Json dump(TranscriptionMode v) { return std::string(value_name(v)); }
inline Json dump(RetentionMode v) { return std::string(value_name(v)); }
inline Json dump(OutputFormat v) { return std::string(value_name(v)); }
inline Json dump(Language v) { return std::string(language_code(v)); }
inline Json dump(const ScheduleRule& r) {
  return Json{{"dayOfWeek", r.day_of_week},
              {"startTime", r.start_time},
              {"endTime", r.end_time},
              {"recordMode", r.record_mode}};
}
template <class T>
Json dump(const std::optional<T>& v) {
  return v ? dump(*v) : Json(nullptr);
}
template <class T>
Json dump(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(dump(x));
  return a;
}

#define VL_F(x) j[#x] = dump(v.x)

inline Json dump(const RecordArgs& v) {
  Json j = Json::object();
  VL_F(audio_chunk_duration);
  VL_F(port);
  VL_F(disable_audio);
  VL_F(audio_device);
  VL_F(use_system_default_audio);
  VL_F(experimental_coreaudio_system_audio);
  VL_F(windows_input_aec_enabled);
  VL_F(macos_input_vpio_enabled);
  VL_F(data_dir);
  VL_F(debug);
  VL_F(audio_transcription_engine);
  VL_F(monitor_id);
  VL_F(use_all_monitors);
  VL_F(language);
  VL_F(use_pii_removal);
  VL_F(async_pii_redaction);
  VL_F(async_image_pii_redaction);
  VL_F(pii_backend);
  VL_F(pii_redaction_labels);
  VL_F(filter_music);
  VL_F(disable_vision);
  VL_F(ignored_windows);
  VL_F(included_windows);
  VL_F(ignored_urls);
  VL_F(ignored_meeting_apps);
  VL_F(deepgram_api_key);
  VL_F(auto_destruct_pid);
  VL_F(transcription_mode);
  VL_F(disable_telemetry);
  VL_F(video_quality);
  VL_F(idle_capture_interval_ms);
  VL_F(visual_check_interval_ms);
  VL_F(visual_change_threshold);
  VL_F(min_capture_interval_ms);
  VL_F(capture_on_keystroke);
  VL_F(capture_on_clipboard);
  VL_F(capture_scroll);
  VL_F(prioritize_input_latency);
  VL_F(extraction_thread_priority);
  VL_F(pause_extraction_on_input_ms);
  VL_F(enable_sync);
  VL_F(enable_mdns);
  VL_F(sync_token);
  VL_F(sync_password);
  VL_F(sync_interval_secs);
  VL_F(sync_machine_id);
  VL_F(pause_on_drm_content);
  VL_F(disable_clipboard_capture);
  VL_F(disable_keyboard_capture);
  VL_F(disable_file_logging);
  VL_F(api_auth);
  VL_F(listen_on_lan);
  VL_F(encrypt_secrets);
  VL_F(retention_days);
  VL_F(retention_mode);
  VL_F(disable_snapshot_compaction);
  VL_F(disable_meeting_detector);
  VL_F(schedule_enabled);
  VL_F(schedule_rules);
  return j;
}

inline Json dump(const StatusArgs& v) {
  Json j = Json::object();
  VL_F(json);
  VL_F(data_dir);
  VL_F(port);
  return j;
}
inline Json dump(const SearchArgs& v) {
  Json j = Json::object();
  VL_F(q);
  VL_F(content_type);
  VL_F(limit);
  VL_F(offset);
  VL_F(start);
  VL_F(end);
  VL_F(app);
  VL_F(window);
  VL_F(browser_url);
  VL_F(frame_name);
  VL_F(speaker);
  VL_F(focused);
  VL_F(on_screen);
  VL_F(device_name);
  VL_F(machine_id);
  VL_F(min_length);
  VL_F(max_length);
  VL_F(max_content_length);
  VL_F(data_dir);
  VL_F(json);
  return j;
}
inline Json dump(const TeamDevicesArgs& v) {
  Json j = Json::object();
  VL_F(raw);
  return j;
}
inline Json dump(const TeamSearchArgs& v) {
  Json j = Json::object();
  VL_F(query);
  VL_F(device_id);
  VL_F(app);
  VL_F(since);
  VL_F(start);
  VL_F(end);
  VL_F(limit);
  VL_F(raw);
  return j;
}
inline Json dump(const TeamRecordsArgs& v) {
  Json j = Json::object();
  VL_F(device_id);
  VL_F(kind);
  VL_F(since);
  VL_F(start);
  VL_F(end);
  VL_F(limit);
  VL_F(raw);
  return j;
}
inline Json dump(const PipeModelList& v) {
  Json j = Json::object();
  VL_F(json);
  return j;
}
inline Json dump(const PipeModelShow& v) {
  Json j = Json::object();
  VL_F(id);
  VL_F(json);
  return j;
}
inline Json dump(const PipeModelCreate& v) {
  Json j = Json::object();
  VL_F(id);
  VL_F(provider);
  VL_F(model);
  VL_F(url);
  VL_F(api_key);
  VL_F(prompt);
  VL_F(max_context_chars);
  VL_F(max_tokens);
  VL_F(set_default);
  return j;
}
inline Json dump(const PipeModelUpdate& v) {
  Json j = Json::object();
  VL_F(id);
  VL_F(provider);
  VL_F(model);
  VL_F(url);
  VL_F(api_key);
  VL_F(prompt);
  VL_F(max_context_chars);
  VL_F(max_tokens);
  VL_F(set_default);
  VL_F(unset_default);
  return j;
}
inline Json dump(const PipeModelSetDefault& v) {
  Json j = Json::object();
  VL_F(id);
  return j;
}
inline Json dump(const PipeModelDelete& v) {
  Json j = Json::object();
  VL_F(id);
  VL_F(force);
  return j;
}
inline Json dump(const PipeList& v) {
  Json j = Json::object();
  VL_F(json);
  return j;
}
inline Json dump(const PipeInstall& v) {
  Json j = Json::object();
  VL_F(source);
  return j;
}
inline Json dump(const PipeEnable& v) {
  Json j = Json::object();
  VL_F(name);
  return j;
}
inline Json dump(const PipeDisable& v) {
  Json j = Json::object();
  VL_F(name);
  return j;
}
inline Json dump(const PipeRun& v) {
  Json j = Json::object();
  VL_F(name);
  return j;
}
inline Json dump(const PipeLogs& v) {
  Json j = Json::object();
  VL_F(name);
  VL_F(follow);
  return j;
}
inline Json dump(const PipeDelete& v) {
  Json j = Json::object();
  VL_F(name);
  return j;
}
inline Json dump(const PipePublish& v) {
  Json j = Json::object();
  VL_F(name);
  return j;
}
inline Json dump(const PipeSearch& v) {
  Json j = Json::object();
  VL_F(query);
  return j;
}
inline Json dump(const PipeInfo& v) {
  Json j = Json::object();
  VL_F(slug);
  return j;
}
inline Json dump(const PipeStatus& v) {
  Json j = Json::object();
  VL_F(slug);
  return j;
}
inline Json dump(const PipeSetPreset& v) {
  Json j = Json::object();
  VL_F(name);
  VL_F(preset);
  return j;
}
inline Json dump(const AudioList& v) {
  Json j = Json::object();
  VL_F(output);
  return j;
}
inline Json dump(const VisionList& v) {
  Json j = Json::object();
  VL_F(output);
  return j;
}
inline Json dump(const RemoteSyncArgs& v) {
  Json j = Json::object();
  VL_F(host);
  VL_F(user);
  VL_F(key_path);
  VL_F(remote_path);
  VL_F(port);
  return j;
}
inline Json dump(const RemoteSyncTest& v) { return Json{{"args", dump(v.args)}}; }
inline Json dump(const RemoteSyncNow& v) {
  Json j{{"args", dump(v.args)}};
  VL_F(data_dir);
  return j;
}
inline Json dump(const RemoteSyncDiscover& v) {
  Json j = Json::object();
  VL_F(json);
  return j;
}
inline Json dump(const SyncStatus& v) {
  Json j = Json::object();
  VL_F(output);
  VL_F(port);
  return j;
}
inline Json dump(const SyncNow& v) {
  Json j = Json::object();
  VL_F(port);
  return j;
}
inline Json dump(const SyncDownload& v) {
  Json j = Json::object();
  VL_F(hours);
  VL_F(port);
  return j;
}
inline Json dump(const McpSetup& v) {
  Json j = Json::object();
  VL_F(directory);
  VL_F(output);
  VL_F(port);
  VL_F(update);
  VL_F(purge);
  return j;
}
inline Json dump(const ConnectionList& v) {
  Json j = Json::object();
  VL_F(json);
  return j;
}
inline Json dump(const ConnectionGet& v) {
  Json j = Json::object();
  VL_F(id);
  VL_F(json);
  return j;
}
inline Json dump(const ConnectionSet& v) {
  Json j = Json::object();
  VL_F(id);
  VL_F(credentials);
  return j;
}
inline Json dump(const ConnectionTest& v) {
  Json j = Json::object();
  VL_F(id);
  return j;
}
inline Json dump(const ConnectionRemove& v) {
  Json j = Json::object();
  VL_F(id);
  return j;
}
inline Json dump(const VaultLock& v) {
  Json j = Json::object();
  VL_F(port);
  return j;
}
inline Json dump(const DbRecover& v) {
  Json j = Json::object();
  VL_F(force);
  return j;
}
inline Json dump(const DbCleanup& v) {
  Json j = Json::object();
  VL_F(apply);
  VL_F(force);
  return j;
}
inline Json dump(const DbUnlock& v) {
  Json j = Json::object();
  VL_F(force);
  return j;
}
inline Json dump(const BackupExport& v) {
  Json j = Json::object();
  VL_F(output);
  return j;
}
inline Json dump(const InstallArgs& v) {
  Json j = Json::object();
  VL_F(url);
  VL_F(allow_untrusted);
  return j;
}
inline Json dump(const ExportArgs& v) {
  Json j = Json::object();
  VL_F(meeting_id);
  VL_F(start);
  VL_F(end);
  VL_F(output);
  VL_F(data_dir);
  VL_F(open);
  return j;
}
// The payload-less variants.
template <class T>
  requires std::is_empty_v<T>
Json dump(const T&) {
  return Json::object();
}

#undef VL_F

// Declared ahead of dump_variant, which finds its overloads by ordinary lookup.
inline Json dump(const PipeModelCommand& v);
inline Json dump(const PipeModels& v);
inline Json dump(const PipeCommand& v);
inline Json dump(const TeamCommand& v);
inline Json dump(const AudioCommand& v);
inline Json dump(const VisionCommand& v);
inline Json dump(const RemoteSyncCommand& v);
inline Json dump(const SyncRemote& v);
inline Json dump(const SyncCommand& v);
inline Json dump(const McpCommand& v);
inline Json dump(const ConnectionCommand& v);
inline Json dump(const VaultCommand& v);
inline Json dump(const AuthCommand& v);
inline Json dump(const DbCommand& v);
inline Json dump(const BackupCommand& v);
inline Json dump(const BackupArgs& v);

template <class... Ts, std::size_t N>
Json dump_variant(const std::variant<Ts...>& v, const std::array<std::string_view, N>& names) {
  static_assert(sizeof...(Ts) == N);
  return std::visit([&](const auto& x) { return Json{{std::string(names[v.index()]), dump(x)}}; }, v);
}

inline Json dump(const PipeModelCommand& v) {
  return dump_variant(v.value,
                      std::array<std::string_view, 6>{"List", "Show", "Create", "Update", "SetDefault", "Delete"});
}
inline Json dump(const PipeModels& v) { return dump(v.command); }
inline Json dump(const PipeCommand& v) {
  return dump_variant(v.value,
                      std::array<std::string_view, 13>{"List", "Install", "Enable", "Disable", "Run", "Logs", "Delete",
                                                       "Models", "Publish", "Search", "Info", "Status", "SetPreset"});
}
inline Json dump(const TeamCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 3>{"Devices", "Search", "Records"});
}
inline Json dump(const AudioCommand& v) { return dump_variant(v.value, std::array<std::string_view, 1>{"List"}); }
inline Json dump(const VisionCommand& v) { return dump_variant(v.value, std::array<std::string_view, 1>{"List"}); }
inline Json dump(const RemoteSyncCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 3>{"Test", "Now", "Discover"});
}
inline Json dump(const SyncRemote& v) { return dump(v.command); }
inline Json dump(const SyncCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 4>{"Status", "Now", "Download", "Remote"});
}
inline Json dump(const McpCommand& v) { return dump_variant(v.value, std::array<std::string_view, 1>{"Setup"}); }
inline Json dump(const ConnectionCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 5>{"List", "Get", "Set", "Test", "Remove"});
}
inline Json dump(const VaultCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 4>{"Status", "Setup", "Lock", "Unlock"});
}
inline Json dump(const AuthCommand& v) { return dump_variant(v.value, std::array<std::string_view, 1>{"Token"}); }
inline Json dump(const DbCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 4>{"Check", "Recover", "Cleanup", "Unlock"});
}
inline Json dump(const BackupCommand& v) {
  return dump_variant(v.value, std::array<std::string_view, 2>{"Checkpoint", "Export"});
}
inline Json dump(const BackupArgs& v) { return Json{{"command", dump(v.command)}, {"data_dir", dump(v.data_dir)}}; }

inline void mask_secrets(Json& j) {
  static constexpr std::array<std::string_view, 5> kSecretKeys{"deepgram_api_key", "sync_token", "sync_password",
                                                               "api_key", "credentials"};
  if (j.is_object()) {
    for (auto& [key, value] : j.items()) {
      bool secret = false;
      for (auto k : kSecretKeys) secret = secret || key == k;
      if (secret && value.is_string())
        value = "***";
      else if (secret && value.is_array())
        for (auto& e : value) e = "***";
      else
        mask_secrets(value);
    }
  } else if (j.is_array()) {
    for (auto& e : j) mask_secrets(e);
  }
}

// {"Record": {...}}, {"Sync": {"Remote": {"Discover": {"json": true}}}}, ...
inline Json dump(const CliCommand& command) {
  static constexpr std::array<std::string_view, 21> kNames{
      "Record",  "Status", "Search", "Team",   "Pipe",   "Audio",  "Vision", "Sync", "Mcp",    "Connection", "Vault",
      "Install", "Login",  "Logout", "Whoami", "Survey", "Doctor", "Auth",   "Db",   "Backup", "Export"};
  Json j = dump_variant(command, kNames);
  mask_secrets(j);
  return j;
}

}  // namespace vistrel::engine::cli::testing
