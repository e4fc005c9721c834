// The start-up merge: fresh settings from the options, explicit options over stored settings,
// the tier step, the engine fallback and when the store is written back.
#include "vistrel/engine/cli/startup_merge.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/vault/base64.hpp"

namespace cli = vistrel::engine::cli;
namespace es = vistrel::settings;
namespace fs = std::filesystem;
using nlohmann::json;
using vistrel::core::Language;
using Tier = es::DeviceTier;

namespace {

// ---- helpers ----

json as_json(const es::RecordingSettings& s) {
  json out = json::object();
  for (const auto& f : es::recording_settings_fields()) out[std::string(f.key)] = json(es::field_to_json(f, s));
  return out;
}

// The warnings the command-line layer logged while `logs` was installed.
std::vector<std::string> cli_warnings(const vistrel::testing::ScopedLogCapture& logs) {
  std::vector<std::string> out;
  for (auto& l : logs->lines()) {
    if (l.level == vistrel::log::Level::warn && l.target == "vistrel_engine::cli") out.push_back(l.text());
  }
  return out;
}

constexpr std::string_view kAudioWarning =
    "audio was disabled in the persisted store; an explicit audio-input flag re-enabled it";
constexpr std::string_view kVisionWarning =
    "vision was disabled in the persisted store; an explicit monitor flag re-enabled it";

bool* flag_by_id(cli::RecordExplicitFlags& flags, std::string_view id) {
  for (const auto& e : cli::record_explicit_flag_table())
    if (e.id == id) return &(flags.*(e.member));
  ADD_FAILURE() << "no flag " << id;
  static bool dummy = false;
  return &dummy;
}

es::ScheduleRule rule(std::uint8_t day, std::string from, std::string to) {
  return es::ScheduleRule{day, std::move(from), std::move(to), "all"};
}

// Options that differ from `stored_settings()` wherever an explicit flag can reach.
cli::RecordArgs typed_args() {
  cli::RecordArgs a;
  a.audio_chunk_duration = 45;
  a.port = 5050;
  a.disable_audio = false;
  a.audio_device = {"Mic A", "Mic B"};
  a.use_system_default_audio = false;
  a.experimental_coreaudio_system_audio = true;
  a.windows_input_aec_enabled = true;
  a.macos_input_vpio_enabled = true;
  a.audio_transcription_engine = cli::CliAudioTranscriptionEngine::WhisperLarge;
  a.monitor_id = {1, 22};
  a.use_all_monitors = true;
  a.language = {Language::English, Language::Javanese};
  a.use_pii_removal = true;
  a.async_pii_redaction = true;
  a.async_image_pii_redaction = true;
  a.pii_backend = "remote";
  a.pii_redaction_labels = {"email", "phone"};
  a.filter_music = true;
  a.disable_vision = false;
  a.ignored_windows = {"Bank"};
  a.included_windows = {"Editor"};
  a.ignored_urls = {"bank.example"};
  a.ignored_meeting_apps = {"Chat"};
  a.deepgram_api_key = std::nullopt;
  a.transcription_mode = cli::TranscriptionMode::Realtime;
  a.disable_telemetry = true;
  a.video_quality = "high";
  a.idle_capture_interval_ms = 5;
  a.extraction_thread_priority = "normal";
  a.pause_on_drm_content = true;
  a.disable_clipboard_capture = false;
  a.disable_keyboard_capture = false;
  a.api_auth = false;
  a.listen_on_lan = true;
  a.encrypt_secrets = true;
  a.disable_snapshot_compaction = true;
  a.disable_meeting_detector = true;
  a.schedule_enabled = false;
  a.schedule_rules = {rule(0, "09:00", "17:00")};
  return a;
}

es::RecordingSettings stored_settings() {
  es::RecordingSettings s;
  s.audio_transcription_engine = "deepgram";
  s.audio_chunk_duration = 10;
  s.port = 4000;
  s.disable_audio = true;
  s.audio_devices = {"Old"};
  s.monitor_ids = {"7"};
  s.use_all_monitors = false;
  s.disable_vision = true;
  s.languages = {"de"};
  s.deepgram_api_key = "stored-key";
  s.schedule_enabled = true;
  s.idle_capture_interval_ms = 1000;
  s.device_tier = "mid";
  return s;
}

// ---- settings_from_cli ----

TEST(StartupMergeFromCli, TakesEveryListedOptionAndDerivesTheRest) {
  cli::RecordArgs a = typed_args();
  a.visual_change_threshold = 0.25;
  a.capture_scroll = false;
  a.deepgram_api_key = "dg";
  const json got = as_json(cli::settings_from_cli(a));

  const std::map<std::string, json> expected{
      {"audioChunkDuration", 45},
      {"port", 5050},
      {"disableAudio", false},
      {"audioDevices", {"Mic A", "Mic B"}},
      {"useSystemDefaultAudio", false},
      {"experimentalCoreaudioSystemAudio", true},
      {"windowsInputAecEnabled", true},
      {"macosInputVpioEnabled", true},
      {"audioTranscriptionEngine", "whisper-large"},
      {"transcriptionMode", "realtime"},
      {"deepgramApiKey", "dg"},
      {"filterMusic", true},
      {"monitorIds", {"1", "22"}},
      {"useAllMonitors", false},  // ids given
      {"languages", {"en", "jw"}},
      {"usePiiRemoval", true},
      {"piiBackend", "remote"},
      {"piiRedactionLabels", {"email", "phone"}},
      {"ignoredWindows", {"Bank"}},
      {"includedWindows", {"Editor"}},
      {"ignoredUrls", {"bank.example"}},
      {"ignoredMeetingApps", {"Chat"}},
      {"videoQuality", "high"},
      {"pauseOnDrmContent", true},
      {"disableClipboardCapture", false},
      {"disableKeyboardCapture", false},
      {"disableSnapshotCompaction", true},
      {"disableMeetingDetector", true},
      {"listenOnLan", true},
      {"scheduleEnabled", true},  // a rule was given, over --schedule-enabled false
      {"scheduleRules", {{{"dayOfWeek", 0}, {"startTime", "09:00"}, {"endTime", "17:00"}, {"recordMode", "all"}}}},
      {"analyticsEnabled", false},
      {"idleCaptureIntervalMs", 5},
      {"visualChangeThreshold", 0.25},
      {"captureScroll", false},
      {"captureOnKeystroke", nullptr},
      {"extractionThreadPriority", "normal"},
      // Not taken from the options.
      {"apiAuth", true},
      {"deviceTier", nullptr},
      {"disableTimeline", false},
      {"ignoreIncognitoWindows", true},
      {"powerMode", nullptr},
      {"maxSnapshotWidth", 1920},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(got.at(key), value) << key;
}

TEST(StartupMergeFromCli, DerivedKeys) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> monitors;
    bool use_all;
    std::vector<es::ScheduleRule> rules;
    bool schedule_enabled;
    bool deepgram_absent;
    bool want_use_all;
    bool want_schedule;
  };
  const Case cases[] = {
      {"defaults", {}, true, {}, false, true, true, false},
      {"use-all off", {}, false, {}, true, true, false, true},
      {"ids win over use-all", {3}, true, {}, false, true, false, false},
      {"rules enable the schedule", {}, true, {rule(6, "00:00", "01:00")}, false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli::RecordArgs a;
    a.monitor_id = c.monitors;
    a.use_all_monitors = c.use_all;
    a.schedule_rules = c.rules;
    a.schedule_enabled = c.schedule_enabled;
    const auto s = cli::settings_from_cli(a);
    EXPECT_EQ(s.use_all_monitors, c.want_use_all);
    EXPECT_EQ(s.schedule_enabled, c.want_schedule);
    EXPECT_EQ(s.deepgram_api_key, "");
    EXPECT_EQ(s.audio_transcription_engine, "parakeet");
    EXPECT_EQ(s.transcription_mode, "batch");
  }
  // A chunk duration past the settings' signed range saturates instead of turning negative.
  cli::RecordArgs big;
  big.audio_chunk_duration = 1ull << 40;
  EXPECT_EQ(cli::settings_from_cli(big).audio_chunk_duration, 2147483647);
}

// ---- apply_cli_overrides ----

// Each flag alone: exactly these keys take these values, every other key keeps the stored one.
TEST(StartupMergeOverrides, EachFlagAlone) {
  struct Case {
    std::string_view flag;
    std::map<std::string, json> sets;
    std::vector<std::string_view> warnings;
  };
  const json rules = {{{"dayOfWeek", 0}, {"startTime", "09:00"}, {"endTime", "17:00"}, {"recordMode", "all"}}};
  const std::vector<Case> cases{
      {"audio_chunk_duration", {{"audioChunkDuration", 45}}, {}},
      {"port", {{"port", 5050}}, {}},
      {"disable_audio", {{"disableAudio", false}}, {}},
      {"audio_device",
       {{"audioDevices", {"Mic A", "Mic B"}}, {"useSystemDefaultAudio", false}, {"disableAudio", false}},
       {kAudioWarning}},
      {"use_system_default_audio", {{"useSystemDefaultAudio", false}, {"disableAudio", false}}, {kAudioWarning}},
      {"experimental_coreaudio_system_audio", {{"experimentalCoreaudioSystemAudio", true}}, {}},
      {"windows_input_aec_enabled", {{"windowsInputAecEnabled", true}}, {}},
      {"macos_input_vpio_enabled", {{"macosInputVpioEnabled", true}}, {}},
      {"audio_transcription_engine", {{"audioTranscriptionEngine", "whisper-large"}}, {}},
      {"monitor_id",
       {{"monitorIds", {"1", "22"}}, {"useAllMonitors", false}, {"disableVision", false}},
       {kVisionWarning}},
      {"use_all_monitors",
       {{"useAllMonitors", true}, {"monitorIds", json::array()}, {"disableVision", false}},
       {kVisionWarning}},
      {"language", {{"languages", {"en", "jw"}}}, {}},
      {"use_pii_removal", {{"usePiiRemoval", true}}, {}},
      {"async_pii_redaction", {{"asyncPiiRedaction", true}}, {}},
      {"async_image_pii_redaction", {{"asyncImagePiiRedaction", true}}, {}},
      {"pii_backend", {{"piiBackend", "remote"}}, {}},
      {"pii_redaction_labels", {{"piiRedactionLabels", {"email", "phone"}}}, {}},
      {"filter_music", {{"filterMusic", true}}, {}},
      {"disable_vision", {{"disableVision", false}}, {}},  // typed false: no warning
      {"ignored_windows", {{"ignoredWindows", {"Bank"}}}, {}},
      {"included_windows", {{"includedWindows", {"Editor"}}}, {}},
      {"ignored_urls", {{"ignoredUrls", {"bank.example"}}}, {}},
      {"ignored_meeting_apps", {{"ignoredMeetingApps", {"Chat"}}}, {}},
      {"deepgram_api_key", {{"deepgramApiKey", ""}}, {}},
      {"transcription_mode", {{"transcriptionMode", "realtime"}}, {}},
      {"disable_telemetry", {{"analyticsEnabled", false}}, {}},
      {"video_quality", {{"videoQuality", "high"}}, {}},
      {"pause_on_drm_content", {{"pauseOnDrmContent", true}}, {}},
      {"disable_clipboard_capture", {{"disableClipboardCapture", false}}, {}},
      {"disable_keyboard_capture", {{"disableKeyboardCapture", false}}, {}},
      {"api_auth", {{"apiAuth", false}}, {}},
      {"listen_on_lan", {{"listenOnLan", true}}, {}},
      {"encrypt_secrets", {}, {}},
      {"disable_snapshot_compaction", {{"disableSnapshotCompaction", true}}, {}},
      {"disable_meeting_detector", {{"disableMeetingDetector", true}}, {}},
      {"schedule_enabled", {{"scheduleEnabled", false}}, {}},
      {"schedule_rules", {{"scheduleRules", rules}, {"scheduleEnabled", true}}, {}},
  };
  ASSERT_EQ(cases.size(), cli::kRecordExplicitFlagCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(cli::record_explicit_flag_table()[i].id, c.flag);  // the table runs in flag order
    SCOPED_TRACE(std::string(c.flag));
    vistrel::testing::ScopedLogCapture logs;
    cli::RecordExplicitFlags flags;
    *flag_by_id(flags, c.flag) = true;
    const auto before = stored_settings();
    auto after = before;
    cli::apply_cli_overrides(typed_args(), after, flags);
    const json b = as_json(before);
    const json a = as_json(after);
    for (const auto& [key, value] : b.items()) {
      auto want = c.sets.find(key);
      EXPECT_EQ(a.at(key), want == c.sets.end() ? value : want->second) << key;
    }
    EXPECT_EQ(cli_warnings(logs), std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
  }
  cli::RecordExplicitFlags none;
  auto untouched = stored_settings();
  cli::apply_cli_overrides(typed_args(), untouched, none);
  EXPECT_EQ(untouched, stored_settings());
}

TEST(StartupMergeOverrides, RulesBetweenFlags) {
  struct Case {
    const char* name;
    std::vector<std::string_view> flags;
    void (*tweak_args)(cli::RecordArgs&);
    void (*tweak_stored)(es::RecordingSettings&);
    std::map<std::string, json> want;
    std::vector<std::string_view> warnings;
  };
  const std::vector<Case> cases{
      {"device then system default: the second sets it back",
       {"audio_device", "use_system_default_audio"},
       [](cli::RecordArgs& a) { a.use_system_default_audio = true; },
       nullptr,
       {{"useSystemDefaultAudio", true}, {"audioDevices", {"Mic A", "Mic B"}}, {"disableAudio", false}},
       {kAudioWarning}},
      {"typed --disable-audio keeps audio off, no warning",
       {"disable_audio", "audio_device"},
       [](cli::RecordArgs& a) { a.disable_audio = true; },
       nullptr,
       {{"disableAudio", true}},
       {}},
      {"audio already on: no warning",
       {"audio_device"},
       nullptr,
       [](es::RecordingSettings& s) { s.disable_audio = false; },
       {{"disableAudio", false}},
       {}},
      {"monitor ids win over use-all",
       {"monitor_id", "use_all_monitors"},
       nullptr,
       nullptr,
       {{"monitorIds", {"1", "22"}}, {"useAllMonitors", false}},
       {kVisionWarning}},
      {"use-all false keeps the stored ids",
       {"use_all_monitors"},
       [](cli::RecordArgs& a) { a.use_all_monitors = false; },
       nullptr,
       {{"useAllMonitors", false}, {"monitorIds", {"7"}}, {"disableVision", false}},
       {kVisionWarning}},
      {"typed --disable-vision true with a monitor: stays disabled, no warning",
       {"monitor_id", "disable_vision"},
       [](cli::RecordArgs& a) { a.disable_vision = true; },
       nullptr,
       {{"disableVision", true}, {"monitorIds", {"1", "22"}}},
       {}},
      {"schedule off and one rule: enabled",
       {"schedule_enabled", "schedule_rules"},
       nullptr,
       [](es::RecordingSettings& s) { s.schedule_enabled = false; },
       {{"scheduleEnabled", true}},
       {}},
      {"no rules leave schedule-enabled alone",
       {"schedule_rules"},
       [](cli::RecordArgs& a) { a.schedule_rules.clear(); },
       nullptr,
       {{"scheduleEnabled", true}, {"scheduleRules", json::array()}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vistrel::testing::ScopedLogCapture logs;
    auto args = typed_args();
    if (c.tweak_args) c.tweak_args(args);
    auto s = stored_settings();
    if (c.tweak_stored) c.tweak_stored(s);
    cli::RecordExplicitFlags flags;
    for (auto id : c.flags) *flag_by_id(flags, id) = true;
    cli::apply_cli_overrides(args, s, flags);
    const json got = as_json(s);
    for (const auto& [key, value] : c.want) EXPECT_EQ(got.at(key), value) << key;
    EXPECT_EQ(cli_warnings(logs), std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
  }
}

// ---- assemble_recording_settings ----

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class StartupMergeAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("startup_merge_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(root_);
    dir_ = root_ / "data";
    fs::create_directories(dir_);
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
    ::setenv("VISTREL_DATA_DIR", dir_.c_str(), 1);
    ::unsetenv("VISTREL_ENCRYPT_STORE");
    backend_ = std::make_shared<vistrel::secrets::platform::ScriptedBackend>();
    vistrel::secrets::testing::reset_keychain(backend_);
  }
  void TearDown() override {
    vistrel::secrets::testing::reset_keychain(nullptr);
    fs::remove_all(root_);
  }

  cli::StartupMergeEnv env(Tier tier, es::MacosVersion version = {}) {
    cli::StartupMergeEnv e;
    e.detect_tier = [this, tier] {
      ++probes_;
      return tier;
    };
    e.macos_version = version;
    e.write_stderr_line = [this](std::string_view line) { stderr_.emplace_back(line); };
    return e;
  }

  void store(const json& doc) { write_file(dir_ / "store.bin", doc.dump(2)); }
  json stored_doc() { return json::parse(read_file(dir_ / "store.bin")); }

  fs::path root_;
  fs::path dir_;
  std::shared_ptr<vistrel::secrets::platform::ScriptedBackend> backend_;
  std::vector<std::string> stderr_;
  int probes_ = 0;
};

TEST_F(StartupMergeAssembly, FreshInstallAppliesTierPresetsAndRestoresTheCommandLine) {
  struct Case {
    const char* name;
    Tier tier;
    es::MacosVersion version;
    cli::CliAudioTranscriptionEngine engine;
    std::vector<std::uint32_t> monitors;
    bool use_all;
    std::map<std::string, json> want;
    std::vector<std::string> lines;
  };
  using E = cli::CliAudioTranscriptionEngine;
  const std::vector<Case> cases{
      {"mid, default options: parakeet falls back",
       Tier::Mid,
       {},
       E::Parakeet,
       {},
       true,
       {{"audioTranscriptionEngine", "whisper-tiny"},
        {"videoQuality", "balanced"},
        {"powerMode", "auto"},
        {"useAllMonitors", true},
        {"monitorIds", json::array()},
        {"deviceTier", "mid"}},
       {"detected hardware tier: Mid",
        "warning: parakeet is not supported on this platform, using whisper-tiny instead"}},
      {"low, use-all off: the tier's monitor preset stays",
       Tier::Low,
       {},
       E::WhisperTiny,
       {},
       false,
       {{"audioTranscriptionEngine", "whisper-tiny"},
        {"videoQuality", "low"},
        {"powerMode", "battery_saver"},
        {"useAllMonitors", false},
        {"monitorIds", {"default"}},
        {"deviceTier", "low"}},
       {"detected hardware tier: Low"}},
      {"low with a monitor id and a typed engine",
       Tier::Low,
       {},
       E::Deepgram,
       {3},
       true,
       {{"audioTranscriptionEngine", "deepgram"}, {"useAllMonitors", false}, {"monitorIds", {"3"}}},
       {"detected hardware tier: Low"}},
      {"high on macOS 26 keeps parakeet",
       Tier::High,
       {true, 26},
       E::Parakeet,
       {},
       true,
       {{"audioTranscriptionEngine", "parakeet"}, {"powerMode", "auto"}, {"deviceTier", "high"}},
       {"detected hardware tier: High"}},
      {"high on an older system",
       Tier::High,
       {true, 15},
       E::Parakeet,
       {},
       true,
       {{"audioTranscriptionEngine", "whisper-large-v3-turbo-quantized"}, {"deviceTier", "high"}},
       {"detected hardware tier: High",
        "warning: parakeet is not supported on this platform, using whisper-large-v3-turbo-quantized instead"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "store.bin");
    stderr_.clear();
    cli::RecordArgs args;
    args.audio_transcription_engine = c.engine;
    args.monitor_id = c.monitors;
    args.use_all_monitors = c.use_all;
    auto r = cli::assemble_recording_settings(dir_, args, {}, false, env(c.tier, c.version));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->from_store);
    EXPECT_TRUE(r->saved);
    EXPECT_EQ(r->tier, c.tier);
    const json got = as_json(r->settings);
    for (const auto& [key, value] : c.want) EXPECT_EQ(got.at(key), value) << key;
    EXPECT_EQ(stderr_, c.lines);
    // What was written is what the start-up goes on with.
    const json written = stored_doc().at("settings");
    for (const auto& [key, value] : got.items()) EXPECT_EQ(written.at(key), value) << key;
  }
}

TEST_F(StartupMergeAssembly, SecondStartReadsBackAndWritesNothing) {
  cli::RecordArgs args;
  args.audio_transcription_engine = cli::CliAudioTranscriptionEngine::WhisperTiny;
  args.port = 4321;
  auto first = cli::assemble_recording_settings(dir_, args, {}, false, env(Tier::Low));
  ASSERT_TRUE(first) << first.error().to_string();
  const auto bytes = read_file(dir_ / "store.bin");
  stderr_.clear();

  // The port only from its environment variable: not explicit, the stored one wins.
  cli::RecordArgs env_port;
  env_port.port = 9999;
  auto second = cli::assemble_recording_settings(dir_, env_port, {}, false, env(Tier::Low));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE(second->from_store);
  EXPECT_FALSE(second->saved);
  EXPECT_EQ(second->settings, first->settings);
  EXPECT_EQ(second->settings.port, 4321);
  EXPECT_TRUE(stderr_.empty());  // the tier is stored now
  EXPECT_EQ(read_file(dir_ / "store.bin"), bytes);

  // Typed on the command line: it wins and the store is written with it.
  cli::RecordExplicitFlags typed;
  typed.port = true;
  auto third = cli::assemble_recording_settings(dir_, env_port, typed, false, env(Tier::Low));
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_TRUE(third->saved);
  EXPECT_EQ(stored_doc()["settings"]["port"], 9999);
}

TEST_F(StartupMergeAssembly, TierStepOverStoredSettings) {
  struct Case {
    const char* name;
    json settings;
    std::optional<std::string> config_toml;
    std::string want_tier_text;
    Tier want_tier;
    std::string want_engine;
    std::vector<std::string> lines;
  };
  const std::string fallback = "warning: parakeet is not supported on this platform, using whisper-tiny instead";
  const std::vector<Case> cases{
      {"empty settings, tier from config.toml",
       json::object(),
       "deviceTier = \"low\"\nport = 1\n",
       "low",
       Tier::Low,
       "whisper-tiny",
       {fallback}},
      {"config.toml without a tier: detected, no presets",
       json::object(),
       "port = 1\n",
       "high",
       Tier::High,
       "parakeet",
       {"detected hardware tier: High"}},
      {"unreadable config.toml: detected",
       json::object(),
       "this is = = not toml",
       "high",
       Tier::High,
       "parakeet",
       {"detected hardware tier: High"}},
      {"no config.toml, but stored settings: no presets",
       json::object(),
       std::nullopt,
       "high",
       Tier::High,
       "parakeet",
       {"detected hardware tier: High"}},
      {"stored tier wins over config.toml",
       {{"deviceTier", "HIGH"}},
       "deviceTier = \"low\"\n",
       "HIGH",
       Tier::High,
       "parakeet",
       {}},
      {"stored tier of another machine",
       {{"deviceTier", "medium"}},
       std::nullopt,
       "medium",
       Tier::Mid,
       "whisper-tiny",
       {fallback}},
      {"unknown stored tier: detected silently, text kept",
       {{"deviceTier", "ultra"}},
       std::nullopt,
       "ultra",
       Tier::High,
       "parakeet",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stderr_.clear();
    fs::remove(dir_ / "config.toml");
    if (c.config_toml) write_file(dir_ / "config.toml", *c.config_toml);
    store({{"settings", c.settings}, {"theme", "dark"}});
    const auto bytes = read_file(dir_ / "store.bin");
    // A High machine on macOS 26: the defaults' engine is parakeet.
    auto r = cli::assemble_recording_settings(dir_, cli::RecordArgs{}, {}, false, env(Tier::High, {true, 26}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->from_store);
    EXPECT_FALSE(r->saved);
    EXPECT_EQ(r->tier, c.want_tier);
    EXPECT_EQ(stderr_, c.lines);
    // Defaults everywhere else: nothing of the options, nothing of config.toml, no presets.
    auto want = es::RecordingSettings{};
    want.audio_transcription_engine = c.want_engine;
    want.device_tier = c.want_tier_text;
    EXPECT_EQ(as_json(r->settings), as_json(want));
    EXPECT_EQ(read_file(dir_ / "store.bin"), bytes);
  }
  EXPECT_LE(probes_, static_cast<int>(cases.size()));  // at most once per start
}

TEST_F(StartupMergeAssembly, StoredSettingsWithExplicitOptions) {
  // Vision disabled in the store, one monitor typed: re-enabled, saved, other members kept.
  vistrel::testing::ScopedLogCapture logs;
  store({{"settings", {{"disableVision", true}, {"deviceTier", "low"}, {"customKey", 7}, {"port", 4000}}},
         {"theme", "dark"}});
  cli::RecordArgs args;
  args.monitor_id = {1};
  args.port = 1234;                    // not typed
  args.idle_capture_interval_ms = 50;  // no flag: never applied over stored settings
  cli::RecordExplicitFlags flags;
  flags.monitor_id = true;
  auto r = cli::assemble_recording_settings(dir_, args, flags, false, env(Tier::Low));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->saved);
  EXPECT_EQ(r->settings.monitor_ids, std::vector<std::string>{"1"});
  EXPECT_FALSE(r->settings.use_all_monitors);
  EXPECT_FALSE(r->settings.disable_vision);
  EXPECT_EQ(r->settings.port, 4000);
  EXPECT_EQ(r->settings.idle_capture_interval_ms, std::nullopt);
  EXPECT_EQ(cli_warnings(logs), std::vector<std::string>{std::string(kVisionWarning)});
  const json doc = stored_doc();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["settings"]["customKey"], 7);
  EXPECT_EQ(doc["settings"]["monitorIds"], json::array({"1"}));
  EXPECT_EQ(doc["settings"]["disableVision"], false);
  EXPECT_FALSE(doc["settings"].contains("encryptStore"));
}

TEST_F(StartupMergeAssembly, EngineFallbackIsSavedOnlyWhenASaveIsDue) {
  for (bool typed_port : {false, true}) {
    SCOPED_TRACE(typed_port);
    stderr_.clear();
    store({{"settings", {{"audioTranscriptionEngine", "parakeet"}, {"deviceTier", "mid"}}}});
    cli::RecordExplicitFlags flags;
    flags.port = typed_port;
    auto r = cli::assemble_recording_settings(dir_, cli::RecordArgs{}, flags, false, env(Tier::High, {true, 26}));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->tier, Tier::Mid);  // the stored tier, not the machine's
    EXPECT_EQ(r->settings.audio_transcription_engine, "whisper-tiny");
    EXPECT_EQ(stderr_, std::vector<std::string>{
                           "warning: parakeet is not supported on this platform, using whisper-tiny instead"});
    EXPECT_EQ(r->saved, typed_port);
    EXPECT_EQ(stored_doc()["settings"]["audioTranscriptionEngine"], typed_port ? "whisper-tiny" : "parakeet");
  }
}

TEST_F(StartupMergeAssembly, EncryptSecretsAloneSavesAndMarksOnlyWithAKey) {
  for (bool key_ready : {false, true}) {
    SCOPED_TRACE(key_ready);
    fs::remove(dir_ / ".encrypt-store");
    store({{"settings", {{"deviceTier", "low"}}}});
    if (key_ready) {
      backend_->stored = vistrel::vault::base64_encode(vistrel::vault::Key32::random().bytes());
      vistrel::secrets::testing::reset_keychain(backend_);
    }
    cli::RecordArgs args;
    args.encrypt_secrets = true;
    cli::RecordExplicitFlags flags;
    flags.encrypt_secrets = true;
    auto r = cli::assemble_recording_settings(dir_, args, flags, key_ready, env(Tier::Low));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->saved);
    const auto bytes = read_file(dir_ / "store.bin");
    EXPECT_EQ(bytes.rfind("VLSTORE1", 0) == 0, key_ready);
    EXPECT_EQ(fs::exists(dir_ / ".encrypt-store"), key_ready);
    auto doc = vistrel::secrets::load_settings_store_file(dir_ / "store.bin");
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ((*doc)["settings"].contains("encryptStore"), key_ready);
  }
}

TEST_F(StartupMergeAssembly, StoreFaultsEndTheStartUpAndLeaveTheFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_prefix;
  };
  const auto path = (dir_ / "store.bin").string();
  const std::vector<Case> cases{
      {"not JSON", "{nope", "reading shared app settings from " + path + ": "},
      {"a wrong type", R"({"settings": {"port": "x", "deepgramApiKey": "sk-live"}})",
       "parsing recording settings from " + path + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "store.bin", c.content);
    cli::RecordExplicitFlags flags;
    flags.port = true;
    auto r = cli::assemble_recording_settings(dir_, cli::RecordArgs{}, flags, false, env(Tier::Low));
    ASSERT_FALSE(r);
    const auto text = r.error().to_string();
    EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("sk-live"), std::string::npos);
    EXPECT_EQ(read_file(dir_ / "store.bin"), c.content);
  }

  // The save fails (a sealed store is due but the keychain holds no key): the file stays.
  store({{"settings", {{"deviceTier", "low"}, {"port", 4000}}}});
  const auto bytes = read_file(dir_ / "store.bin");
  cli::RecordArgs args;
  args.encrypt_secrets = true;
  cli::RecordExplicitFlags flags;
  flags.encrypt_secrets = true;
  auto r = cli::assemble_recording_settings(dir_, args, flags, true, env(Tier::Low));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "writing shared app settings to " + dir_.string());
  EXPECT_EQ(read_file(dir_ / "store.bin"), bytes);
}

}  // namespace
