#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/recording_store.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/vault/base64.hpp"

#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::secrets;
using namespace vistrel::secrets::test;
using vistrel::settings::RecordingSettings;

namespace {

RecordingSettings fixed_defaults() {
  RecordingSettings s;
  s.audio_transcription_engine = "whisper-tiny";
  return s;
}

class RecordingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("recording_store");
    backend_ = std::make_shared<platform::ScriptedBackend>();
    backend_->stored = vault::base64_encode(vault::Key32::random().bytes());
    secrets::testing::reset_keychain(backend_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  auto read(std::string_view settings_json) {
    write_text(dir_ / "store.bin", std::string(R"({"settings": )") + std::string(settings_json) + "}");
    return settings_from_store(dir_, fixed_defaults());
  }
  fs::path dir_;
  std::shared_ptr<platform::ScriptedBackend> backend_;
};

}  // namespace

TEST_F(RecordingStore, NoSettingsCases) {
  auto absent = settings_from_store(dir_, fixed_defaults());
  ASSERT_THAT(absent, IsOk());
  EXPECT_FALSE(absent->has_value());
  write_text(dir_ / "store.bin", R"({"other": 1})");
  EXPECT_FALSE(settings_from_store(dir_, fixed_defaults())->has_value());
  EXPECT_FALSE(read("null")->has_value());
  auto empty = read("{}");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ(**empty, fixed_defaults());
}

TEST_F(RecordingStore, ValueRules) {
  struct Case {
    const char* json;
    bool ok;
    const char* fault_part;  // a part of the fault text when !ok
  };
  const Case cases[] = {
      {R"({"port": 70000})", false, "`port`"},
      {R"({"port": 4040.0})", false, "`port`"},
      {R"({"port": 4040})", true, ""},
      {R"({"audioChunkDuration": -5})", true, ""},
      {R"({"maxSnapshotWidth": -1})", false, "`maxSnapshotWidth`"},
      {R"({"userName": null})", true, ""},
      {R"({"disableAudio": null})", false, "`disableAudio`"},
      {R"({"disableAudio": "yes"})", false, "`disableAudio`"},
      {R"({"visualChangeThreshold": 2})", true, ""},
      {R"({"scheduleRules": [{"dayOfWeek": 1, "startTime": "09:00", "recordMode": "all"}]})", false, "endTime"},
      {R"({"vocabularyWords": [{"replace_with": "x"}]})", false, "word"},
      {R"({"openaiCompatibleHeaders": {"a": 1}})", false, "openaiCompatibleHeaders"},
      {R"({"unknownKey": {"anything": [1, 2]}})", true, ""},
      {R"("text")", false, "invalid type"},
      {R"(true)", false, "invalid type"},
      {R"({"port": 1, "port": 2})", false, "reading shared app settings"},
      {R"({"deepgramApiKey": 12345})", false, "`deepgramApiKey`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = read(c.json);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.fault_part), std::string::npos) << r.error().to_string();
    }
  }
  auto neg = read(R"({"audioChunkDuration": -5, "visualChangeThreshold": 2})");
  EXPECT_EQ((*neg)->audio_chunk_duration, -5);
  EXPECT_EQ((*neg)->visual_change_threshold, 2.0);
  auto parse = read(R"({"port": 70000})");
  EXPECT_TRUE(
      parse.error().message.starts_with("parsing recording settings from " + (dir_ / "store.bin").string() + ": "));
}

TEST_F(RecordingStore, ArrayForm) {
  auto r = read(R"([true, "deepgram"])");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->disable_audio);
  EXPECT_EQ((*r)->audio_transcription_engine, "deepgram");
  EXPECT_EQ((*r)->port, 3030);
  std::string long_array = "[";
  for (int i = 0; i < 70; ++i) long_array += i ? ",null" : "null";
  long_array += "]";
  EXPECT_FALSE(read(long_array));
}

TEST_F(RecordingStore, WriteMergesKeepsUnknownMembersAndSortsKeys) {
  write_text(dir_ / "store.bin",
             R"({"ics_calendars": [1], "settings": {"zzCustom": 5, "deviceTier": "mid", "encryptStore": false,
                 "vocabularyWords": []}})");
  RecordingSettings s = fixed_defaults();
  s.vocabulary_words.push_back({"abc", std::nullopt});
  ASSERT_TRUE(settings_to_store(dir_, s, false));
  auto doc = load_settings_store_file(dir_ / "store.bin");
  ASSERT_THAT(doc, IsOk());
  const auto& st = (*doc)["settings"];
  EXPECT_EQ((*doc)["ics_calendars"], nlohmann::json::array({1}));
  EXPECT_EQ(st["zzCustom"], 5);
  EXPECT_EQ(st["deviceTier"], "mid");  // absent tier is not written, and not removed
  EXPECT_EQ(st["encryptStore"], false);
  EXPECT_EQ(st["vocabularyWords"], nlohmann::json::parse(R"([{"word":"abc"}])"));
  EXPECT_TRUE(st["userName"].is_null());
  EXPECT_EQ(st.size(), 69u + 2u);  // 68 written + the kept deviceTier + zzCustom + encryptStore
  const auto text = read_text(dir_ / "store.bin");
  EXPECT_LT(text.find("\"analyticsEnabled\""), text.find("\"apiAuth\""));
  EXPECT_LT(text.find("\"apiKey\""), text.find("\"asyncImagePiiRedaction\""));
  EXPECT_EQ(mode_of(dir_ / "store.bin"), 0600u);

  auto back = settings_from_store(dir_, fixed_defaults());
  ASSERT_TRUE(back && back->has_value());
  RecordingSettings want = s;
  want.device_tier = "mid";
  EXPECT_EQ(**back, want);
}

TEST_F(RecordingStore, MarkEncryptedSealsAndReplacesNonObjectSettings) {
  write_text(dir_ / "store.bin", R"({"settings": "text"})");
  ASSERT_TRUE(settings_to_store(dir_, fixed_defaults(), true));
  EXPECT_TRUE(fs::exists(dir_ / ".encrypt-store"));
  EXPECT_EQ(read_text(dir_ / "store.bin").substr(0, 8), "VLSTORE1");
  auto doc = load_settings_store_file(dir_ / "store.bin");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ((*doc)["settings"]["encryptStore"], true);

  // The loader's error comes back unchanged and nothing is written.
  write_text(dir_ / "store.bin", "[]");
  auto bad = settings_to_store(dir_, fixed_defaults(), false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("is not a JSON object"), std::string::npos);
  EXPECT_EQ(read_text(dir_ / "store.bin"), "[]");

  // A failing write names the data folder.
  fs::remove(dir_ / "store.bin");
  backend_->stored.reset();
  secrets::testing::reset_keychain(backend_);
  auto no_key = settings_to_store(dir_, fixed_defaults(), false);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "writing shared app settings to " + dir_.string());
}

// The marker goes down before the sealed write. A marker beside a plain store (a save that
// failed or was cut short after the marker) is the opted-in, not yet sealed state: the plain
// file still reads, and the next save with a key seals it.
TEST_F(RecordingStore, MarkerBesidePlainStoreIsRecoverable) {
  write_text(dir_ / "store.bin", R"({"other": 1, "settings": {"port": 4040}})");
  const std::string before = read_text(dir_ / "store.bin");
  backend_->stored.reset();
  secrets::testing::reset_keychain(backend_);
  ASSERT_FALSE(settings_to_store(dir_, fixed_defaults(), true));  // no key: the sealed write fails
  EXPECT_TRUE(fs::exists(dir_ / ".encrypt-store"));
  EXPECT_EQ(read_text(dir_ / "store.bin"), before);
  auto stored = settings_from_store(dir_, fixed_defaults());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->port, 4040);

  backend_->stored = vault::base64_encode(vault::Key32::random().bytes());
  secrets::testing::reset_keychain(backend_);
  ASSERT_TRUE(settings_to_store(dir_, **stored, false));
  EXPECT_EQ(read_text(dir_ / "store.bin").substr(0, 8), "VLSTORE1");
  auto doc = load_settings_store_file(dir_ / "store.bin");
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ((*doc)["other"], 1);
  EXPECT_EQ((*doc)["settings"]["port"], 4040);
}
