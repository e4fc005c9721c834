#include <gtest/gtest.h>

#include "vistrel/settings/recording_settings.hpp"
#include "vistrel/testing/matchers.hpp"

#include "temp_dir.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::settings;
using vistrel::settings::testing::TempDir;

namespace {

std::expected<RecordingSettings, SettingsError> load_text(const TempDir& dir, std::string_view text) {
  return RecordingSettings::load_toml(dir.write("config.toml", text));
}

}  // namespace

TEST(SettingsToml, MissingOrEmptyFileGivesDefaults) {
  TempDir dir;
  auto missing = RecordingSettings::load_toml(dir.path() / "config.toml");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(*missing, RecordingSettings::defaults());

  auto in_missing_folder = RecordingSettings::load_toml(dir.path() / "no" / "such" / "config.toml");
  ASSERT_THAT(in_missing_folder, IsOk());
  EXPECT_EQ(*in_missing_folder, RecordingSettings::defaults());

  auto empty = load_text(dir, "");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, RecordingSettings::defaults());
}

// Each row: file text, then either a check of the record or the fragment the error must hold.
struct OkCase {
  const char* name;
  const char* toml;
  std::function<void(const RecordingSettings&)> check;
};

TEST(SettingsToml, AcceptedFiles) {
  const OkCase cases[] = {
      {"tier only", "deviceTier = \"low\"\n",
       [](const RecordingSettings& s) {
         RecordingSettings want = RecordingSettings::defaults();
         want.device_tier = "low";
         EXPECT_EQ(s, want);
       }},
      {"unknown keys, tables and case", "Port = 1\nsomething = [1, 2]\n[unknownTable]\nx = { y = 1 }\n",
       [](const RecordingSettings& s) { EXPECT_EQ(s, RecordingSettings::defaults()); }},
      {"negative chunk is read", "audioChunkDuration = -5\n",
       [](const RecordingSettings& s) { EXPECT_EQ(s.audio_chunk_duration, -5); }},
      {"integer threshold reads as float", "visualChangeThreshold = 1\n",
       [](const RecordingSettings& s) { EXPECT_EQ(s.visual_change_threshold, 1.0); }},
      {"float threshold", "visualChangeThreshold = 0.25\n",
       [](const RecordingSettings& s) { EXPECT_EQ(s.visual_change_threshold, 0.25); }},
      {"flag false", "useAllMonitors = false\n", [](const RecordingSettings& s) { EXPECT_FALSE(s.use_all_monitors); }},
      {"port bounds", "port = 65535\nmaxSnapshotWidth = 4294967295\nhdRecordingIntervalMs = 0\n",
       [](const RecordingSettings& s) {
         EXPECT_EQ(s.port, 65535);
         EXPECT_EQ(s.max_snapshot_width, 4294967295u);
         EXPECT_EQ(s.hd_recording_interval_ms, 0u);
       }},
      {"optionals set by their keys",
       "captureScroll = false\nbatchMaxDurationSecs = 0\nuserName = \"Ann\"\npowerMode = \"auto\"\n",
       [](const RecordingSettings& s) {
         EXPECT_EQ(s.capture_scroll, false);
         EXPECT_EQ(s.batch_max_duration_secs, 0u);
         EXPECT_EQ(s.user_name, "Ann");
         EXPECT_EQ(s.power_mode, "auto");
         EXPECT_EQ(s.capture_on_keystroke, std::nullopt);
       }},
      {"lists keep order and duplicates", "ignoredWindows = [\"b\", \"a\", \"b\"]\npiiRedactionLabels = []\n",
       [](const RecordingSettings& s) {
         EXPECT_EQ(s.ignored_windows, (std::vector<std::string>{"b", "a", "b"}));
         EXPECT_TRUE(s.pii_redaction_labels.empty());
       }},
      {"headers as a table", "[openaiCompatibleHeaders]\nX-Org = \"o\"\n\"X-Key\" = \"k\"\n",
       [](const RecordingSettings& s) {
         EXPECT_EQ(s.openai_compatible_headers, (StringMap{{"X-Key", "k"}, {"X-Org", "o"}}));
       }},
      {"headers inline", "openaiCompatibleHeaders = {}\n",
       [](const RecordingSettings& s) { EXPECT_EQ(s.openai_compatible_headers, StringMap{}); }},
      {"vocabulary: word only, replacement, camelCase key skipped",
       "[[vocabularyWords]]\nword = \"k8s\"\n[[vocabularyWords]]\nword = \"vistrel\"\nreplace_with = \"Vistrel\"\n"
       "[[vocabularyWords]]\nword = \"abc\"\nreplaceWith = \"ABC\"\n",
       [](const RecordingSettings& s) {
         EXPECT_EQ(s.vocabulary_words,
                   (std::vector<VocabEntry>{{"k8s", std::nullopt}, {"vistrel", "Vistrel"}, {"abc", std::nullopt}}));
       }},
      {"schedule inline tables, day 255, extra key",
       "scheduleRules = [{ dayOfWeek = 0, startTime = \"09:00\", endTime = \"17:00\", recordMode = \"all\", note = 1 },"
       " { dayOfWeek = 255, startTime = \"9:00\", endTime = \"24:00\", recordMode = \"x\" }]\n",
       [](const RecordingSettings& s) {
         ASSERT_EQ(s.schedule_rules.size(), 2u);
         EXPECT_EQ(s.schedule_rules[0], (ScheduleRule{0, "09:00", "17:00", "all"}));
         EXPECT_EQ(s.schedule_rules[1], (ScheduleRule{255, "9:00", "24:00", "x"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto got = load_text(dir, c.toml);
    ASSERT_TRUE(got) << got.error().message;
    c.check(*got);
  }
}

TEST(SettingsToml, RefusedFiles) {
  struct Case {
    const char* toml;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {"port = 70000\n", {"TOML parse error at line 1, column 8", "invalid value: integer `70000`, expected u16"}},
      {"port = -1\n", {"invalid value: integer `-1`, expected u16"}},
      {"port = \"3030\"\n", {"invalid type: string \"3030\", expected u16"}},
      {"audioChunkDuration = 2147483648\n", {"invalid value: integer `2147483648`, expected i32"}},
      {"audioChunkDuration = -2147483649\n", {"invalid value: integer `-2147483649`, expected i32"}},
      {"hdRecordingIntervalMs = -1\n", {"invalid value: integer `-1`, expected u64"}},
      {"\n\nmaxSnapshotWidth = 1920.0\n", {"line 3, column 20", "invalid type: floating point `1920.0`, expected u32"}},
      {"useAllMonitors = \"false\"\n", {"invalid type: string \"false\", expected a boolean"}},
      {"audioDevices = [\"a\", 1]\n", {"line 1, column 22", "invalid type: integer `1`, expected a string"}},
      {"userName = 1979-05-27\n", {"invalid type: datetime, expected a string"}},
      {"openaiCompatibleHeaders = \"x\"\n", {"invalid type: string \"x\", expected a map"}},
      {"vocabularyWords = [\"abc\"]\n", {"invalid type: string \"abc\", expected struct VocabEntry"}},
      {"[[vocabularyWords]]\nreplace_with = \"X\"\n", {"missing field `word`"}},
      {"[[scheduleRules]]\ndayOfWeek = 1\nstartTime = \"09:00\"\nendTime = \"10:00\"\n",
       {"missing field `recordMode`"}},
      {"[[scheduleRules]]\ndayOfWeek = 256\nstartTime = \"a\"\nendTime = \"b\"\nrecordMode = \"all\"\n",
       {"line 2, column 13", "invalid value: integer `256`, expected u8"}},
      {"scheduleRules = [{ dayOfWeek = -1, startTime = \"a\", endTime = \"b\", recordMode = \"all\" }]\n",
       {"invalid value: integer `-1`, expected u8"}},
      {"scheduleRules = [[0, \"a\", \"b\", \"all\"]]\n", {"invalid type: sequence, expected struct ScheduleRule"}},
      {"port = 3030\nport = 3031\n", {"TOML parse error at line 2"}},
      {"port = \n", {"TOML parse error at line 1, column"}},
      {"[deviceTier\n", {"TOML parse error at line 1"}},
      // Secrets are never quoted back.
      {"apiKey = 12345678\n", {"invalid type: integer, expected a string"}},
      {"[openaiCompatibleHeaders]\nAuthorization = 42\n", {"invalid type: integer, expected a string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    TempDir dir;
    const auto path = dir.write("config.toml", c.toml);
    auto got = RecordingSettings::load_toml(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, SettingsErrorKind::parse);
    EXPECT_EQ(got.error().context, path.string());
    EXPECT_TRUE(got.error().message.starts_with("failed to parse " + path.string() + ": TOML parse error at line "))
        << got.error().message;
    for (const auto& f : c.fragments) EXPECT_NE(got.error().message.find(f), std::string::npos) << got.error().message;
  }
}

TEST(SettingsToml, SecretsStayOutOfErrors) {
  TempDir dir;
  auto got = load_text(dir, "apiKey = 12345678\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("12345678"), std::string::npos);
  got = load_text(dir, "[openaiCompatibleHeaders]\nAuthorization = 987654\n");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("987654"), std::string::npos);
}

TEST(SettingsToml, UnreadableFiles) {
  TempDir dir;
  // UTF-16 with a byte-order mark.
  const std::string utf16(
      "\xff\xfe"
      "p\0o\0r\0t\0 \0=\0 \0"
      "1\0",
      18);
  const auto p16 = dir.write("utf16/config.toml", utf16);
  auto got = RecordingSettings::load_toml(p16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SettingsErrorKind::read);
  EXPECT_TRUE(got.error().message.starts_with("failed to read " + p16.string() + ": ")) << got.error().message;

  // A folder in place of the file: the metadata reads, the contents do not (root or not).
  const auto folder = dir.path() / "dir" / "config.toml";
  std::filesystem::create_directories(folder);
  got = RecordingSettings::load_toml(folder);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SettingsErrorKind::read);
  EXPECT_EQ(got.error().message, "failed to read " + folder.string() + ": Is a directory (os error 21)");
}

TEST(SettingsToml, EveryKeyReadsBack) {
  TempDir dir;
  const char* text = R"toml(
disableAudio = true
audioTranscriptionEngine = "deepgram"
transcriptionMode = "realtime"
meetingLiveTranscriptionEnabled = false
meetingLiveTranscriptionProvider = "off"
audioDevices = ["Mic (input)"]
useSystemDefaultAudio = false
experimentalCoreaudioSystemAudio = true
windowsInputAecEnabled = true
macosInputVpioEnabled = true
audioChunkDuration = 45
deepgramApiKey = "dg"
filterMusic = true
batchMaxDurationSecs = 600
disableVision = true
disableTimeline = true
monitorIds = ["1", "default"]
useAllMonitors = false
videoQuality = "max"
maxSnapshotWidth = 1280
disableSnapshotCompaction = true
disableMeetingDetector = true
ignoredMeetingApps = ["zoom"]
idleCaptureIntervalMs = 1
visualCheckIntervalMs = 2
visualChangeThreshold = 0.5
minCaptureIntervalMs = 3
hdRecordingDefault = "always"
hdRecordingIntervalMs = 4
captureOnKeystroke = true
captureOnClipboard = false
captureScroll = true
prioritizeInputLatency = true
extractionThreadPriority = "idle"
pauseExtractionOnInputMs = 0
ignoredWindows = ["a"]
includedWindows = ["b"]
ignoredUrls = ["c"]
ignoreIncognitoWindows = false
pauseOnDrmContent = true
disableClipboardCapture = false
disableKeyboardCapture = false
recordWhileLocked = true
languages = ["de"]
usePiiRemoval = true
asyncPiiRedaction = true
asyncImagePiiRedaction = true
piiBackend = "tinfoil"
piiRedactionLabels = ["secret", "email"]
userId = "u"
userName = "n"
openaiCompatibleEndpoint = "http://127.0.0.1:9"
openaiCompatibleApiKey = "ok"
openaiCompatibleModel = "m"
openaiCompatibleHeaders = { A = "b" }
openaiCompatibleRawAudio = true
port = 4040
powerMode = "performance"
useChineseMirror = true
analyticsEnabled = false
analyticsId = "aid"
enableWorkflowEvents = true
deviceTier = "mid"
scheduleEnabled = true
scheduleRules = [{ dayOfWeek = 6, startTime = "00:00", endTime = "01:00", recordMode = "audio_only" }]
apiAuth = false
apiKey = "key"
listenOnLan = true
vocabularyWords = [{ word = "w", replace_with = "W" }]
)toml";
  auto got = load_text(dir, text);
  ASSERT_TRUE(got) << got.error().message;
  const RecordingSettings d = RecordingSettings::defaults();
  // Every field differs from its default, so a key that is not read shows up here.
  for (const auto& f : recording_settings_fields()) {
    const bool same = std::visit([&](auto m) { return (*got).*m == d.*m; }, f.member);
    EXPECT_FALSE(same) << f.key;
  }
  EXPECT_EQ(got->schedule_rules.at(0), (ScheduleRule{6, "00:00", "01:00", "audio_only"}));
  EXPECT_EQ(got->port, 4040);
  EXPECT_EQ(got->openai_compatible_headers, (StringMap{{"A", "b"}}));
}
