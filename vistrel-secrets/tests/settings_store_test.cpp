#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/vault/base64.hpp"
#include "vistrel/vault/crypto.hpp"

#include "test_support.hpp"

using namespace vistrel;
using namespace vistrel::secrets;
using namespace vistrel::secrets::test;

namespace {

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("settings_store");
    backend_ = std::make_shared<platform::ScriptedBackend>();
    secrets::testing::reset_keychain(backend_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void give_key() {
    backend_->stored = vault::base64_encode(vault::Key32::random().bytes());
    secrets::testing::reset_keychain(backend_);
  }
  fs::path dir_;
  std::shared_ptr<platform::ScriptedBackend> backend_;
};

}  // namespace

TEST_F(SettingsStore, PlainRoundTripTightensModeAndSortsMembers) {
  const auto path = dir_ / "store.bin";
  write_text(path, R"({"zeta": 1, "alpha": {"b": true, "a": null}, "ics_calendars": []})", 0644);
  auto doc = load_settings_store_file(path);
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_TRUE(write_settings_store_file(path, *doc, false));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_text(path),
            "{\n  \"alpha\": {\n    \"a\": null,\n    \"b\": true\n  },\n  \"ics_calendars\": [],\n  \"zeta\": 1\n}");
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path(), path);  // no temp left
}

TEST_F(SettingsStore, SealedRoundTripAndKeyTexts) {
  const auto path = dir_ / "store.bin";
  const nlohmann::json doc = {{"settings", {{"port", 4040}}}};
  // No key: nothing written, the not-found text.
  auto no_key = write_settings_store_file(path, doc, true);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message,
            "store.bin is encrypted, but the vistrel keychain key was not found. Open the app once or disable store "
            "encryption, then try again.");
  EXPECT_FALSE(fs::exists(path));

  give_key();
  ASSERT_TRUE(write_settings_store_file(path, doc, true));
  const auto bytes = read_text(path);
  EXPECT_EQ(bytes.substr(0, 8), "VLSTORE1");
  EXPECT_EQ(bytes.find("4040"), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  auto back = load_settings_store_file(path);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, doc);
  EXPECT_TRUE(*store_encryption_enabled(path));

  struct Case {
    platform::RawLookup lookup;
    std::string text;
  };
  const Case cases[] = {
      {{platform::RawLookup::Kind::denied, "no"},
       "store.bin is encrypted, but keychain access was denied. Grant vistrel keychain access or disable store "
       "encryption in the app, then try again."},
      {{platform::RawLookup::Kind::not_found, {}},
       "store.bin is encrypted, but the vistrel keychain key was not found. Open the app once or disable store "
       "encryption, then try again."},
  };
  for (const auto& c : cases) {
    backend_->next_lookup = c.lookup;
    secrets::testing::reset_keychain(backend_);
    auto r = load_settings_store_file(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text);
  }
  backend_->is_available = false;
  secrets::testing::reset_keychain(backend_);
  auto un = load_settings_store_file(path);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message,
            "store.bin is encrypted, but this system keychain is unavailable. Disable store encryption in the app, "
            "then try again.");
}

TEST_F(SettingsStore, ReadOutcomes) {
  give_key();
  const auto key = keychain_get_key().key;
  auto sealed_empty = vault::seal_bytes({}, *key);
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string want;  // "{}" for an empty object, else the error text
  };
  const Case cases[] = {
      {"absent", std::nullopt, "{}"},
      {"empty", "", "{}"},
      {"blank", " \n\t\r ", "{}"},
      {"sealed empty", std::string("VLSTORE1") + std::string(vault::as_text(*sealed_empty)), "{}"},
      {"array", "[]", "P exists but is not a JSON object (got array). Refusing to overwrite."},
      {"string", "\"x\"", "P exists but is not a JSON object (got string). Refusing to overwrite."},
      {"short invalid", "{", "parsing P as JSON"},
      {"duplicate key", R"({"a":1,"a":2})", "parsing P as JSON"},
      {"sealed too short", "VLSTORE1abc", "decrypting P: crypto error: data too short"},
  };
  const auto path = dir_ / "store.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.content) write_text(path, *c.content);
    auto r = load_settings_store_file(path);
    std::string want = c.want;
    if (auto p = want.find('P'); p != std::string::npos && want != "{}") want.replace(p, 1, path.string());
    if (c.want == "{}") {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, nlohmann::json::object());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(want)) << r.error().to_string();
    }
  }
}

// CI runs as root, so an unreadable file is made with a symlink loop (ELOOP), not a mode.
TEST_F(SettingsStore, MetadataFailureOtherThanAbsentIsAnError) {
  const auto path = dir_ / "store.bin";
  fs::create_symlink(dir_ / "loop", path);
  fs::create_symlink(path, dir_ / "loop");
  auto r = load_settings_store_file(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "reading " + path.string());
  EXPECT_FALSE(store_encryption_enabled(path));
}

TEST_F(SettingsStore, EncryptionFollowsFileAndMarkerOnly) {
  const auto path = dir_ / "store.bin";
  EXPECT_FALSE(*store_encryption_enabled(path));
  write_text(path, R"({"settings":{"encryptStore":true}})");
  EXPECT_FALSE(*store_encryption_enabled(path));
  write_text(dir_ / ".encrypt-store", "");
  EXPECT_TRUE(*store_encryption_enabled(path));
  auto no_parent = write_settings_store_file("store.bin", nlohmann::json::object(), false);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "cannot resolve parent of store.bin");
}

TEST_F(SettingsStore, TheUsersTokenFromTheStore) {
  const auto path = dir_ / "store.bin";
  struct Case {
    const char* store;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"state": {"settings": {"user": {"token": "s1"}}}, "settings": {"user": {"token": "s2"}}})", "s1"},
      {R"({"state": {"settings": {"user": {"token": ""}}}, "settings": {"user": {"token": "s2"}}})", "s2"},
      {R"({"state": {"settings": {"user": {"token": 5}}}, "settings": {"user": {"token": "s2"}}})", "s2"},
      {R"({"settings": {"user": {"token": ""}}})", std::nullopt},
      {R"({"settings": {"user": "flat"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  // The engine's local key in the environment is not the user's token.
  ::setenv("VISTREL_API_KEY", "local-key", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store);
    write_text(path, c.store, 0600);
    EXPECT_EQ(find_user_token(path), c.token);
  }
  ::unsetenv("VISTREL_API_KEY");
  EXPECT_EQ(find_user_token(dir_ / "missing.bin"), std::nullopt);
}
