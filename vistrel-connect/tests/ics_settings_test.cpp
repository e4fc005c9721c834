// The ICS feed list from store.bin, plain and sealed.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/connect/ics_calendar/settings.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/base64.hpp"
#include "vistrel/vault/crypto.hpp"

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string sealed_store(std::string_view plaintext, const vault::Key32& key) {
  auto sealed = vault::seal_bytes(vault::as_bytes(plaintext), key);
  return std::string(secrets::kStoreMagic) + std::string(vault::as_text(*sealed));
}

class IcsSettings : public ::testing::Test {
 protected:
  void SetUp() override { secrets::testing::reset_keychain(backend_); }
  void TearDown() override { secrets::testing::reset_keychain(); }
  fs::path store() const { return dir_.path() / "store.bin"; }
  std::expected<IcsCalendarSettings, std::string> load() const { return load_ics_calendar_settings(dir_.path()); }

  testing::TempDir dir_{"ics-settings"};
  std::shared_ptr<secrets::platform::ScriptedBackend> backend_ = std::make_shared<secrets::platform::ScriptedBackend>();
};

const IcsCalendarSettings kTwo{{{"Team", "webcal://example.com/team.ics", true}, {"Home", "https://h/x.ics", false}}};

TEST_F(IcsSettings, Documents) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no store.bin
    std::expected<IcsCalendarSettings, std::string> out;
  };
  const std::string path = store().string();
  const Case cases[] = {
      {"no file", std::nullopt, IcsCalendarSettings{}},
      {"empty file", "", IcsCalendarSettings{}},
      {"white space only", "\n  \t\r\f", IcsCalendarSettings{}},
      {"no member", R"({"settings": {"port": 1}})", IcsCalendarSettings{}},
      {"null member", R"({"ics_calendars": null})", IcsCalendarSettings{}},
      {"plain entries, other keys ignored",
       R"({"x": [1], "ics_calendars": {"entries": [{"name": "Team", "url": "webcal://example.com/team.ics",
           "enabled": true, "colour": "red"}, {"enabled": false, "url": "https://h/x.ics", "name": "Home"}], "v": 2}})",
       kTwo},
      {"records in array form",
       R"({"ics_calendars": [[["Team", "webcal://example.com/team.ics", true], ["Home", "https://h/x.ics", false]]]})",
       kTwo},
      {"a JSON array", "[1, 2]", std::unexpected(path + " exists but is not a JSON object")},
      {"not JSON", "{\"ics_calendars\": ", std::unexpected(std::string("failed to parse"))},
      {"duplicate top-level key", R"({"a": 1, "a": 2})", std::unexpected(std::string("failed to parse"))},
      {"empty settings object", R"({"ics_calendars": {}})",
       std::unexpected(std::string("invalid ICS settings: ics_calendars: missing field `entries`"))},
      {"entry without enabled", R"({"ics_calendars": {"entries": [{"name": "a", "url": "b"}]}})",
       std::unexpected(std::string("invalid ICS settings: ics_calendars.entries[0]: missing field `enabled`"))},
      {"repeated field", R"({"ics_calendars": {"entries": [{"name": "a", "name": "b", "url": "u", "enabled": true}]}})",
       std::unexpected(std::string("invalid ICS settings: ics_calendars.entries[0]: duplicate field `name`"))},
      {"entries not a list", R"({"ics_calendars": {"entries": {"name": "a"}}})",
       std::unexpected(
           std::string("invalid ICS settings: ics_calendars.entries: invalid type: map, expected a sequence"))},
      {"short entry array", R"({"ics_calendars": {"entries": [["a", "b"]]}})",
       std::unexpected(std::string("invalid ICS settings: ics_calendars.entries[0]: invalid length 2, expected struct "
                                   "IcsCalendarEntry with 3 elements"))},
      {"settings of the wrong kind", R"({"ics_calendars": "x"})",
       std::unexpected(std::string("invalid ICS settings: ics_calendars: invalid type: string \"x\", expected struct "
                                   "IcsCalendarSettings"))},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(store(), ec);
    if (c.file) write_bytes(store(), *c.file);
    const auto got = load();
    if (c.out) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(*got, *c.out) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // The reader's own texts end with where it stopped; the start is ours.
      EXPECT_TRUE(got.error().starts_with(c.out.error())) << c.what << ": " << got.error();
      if (c.out.error() == "failed to parse") {
        EXPECT_TRUE(got.error().starts_with("failed to parse " + path + ": ")) << got.error();
      }
    }
  }
}

TEST_F(IcsSettings, UnreadableFileIsAnError) {
  fs::create_directories(store());
  const auto got = load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "failed to read " + store().string() + ": Is a directory");
}

TEST_F(IcsSettings, SealedWithTheFileBackendKey) {
  testing::TempDir config("ics-settings-config");
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  testing::ScopedEnv kind("VISTREL_KEYCHAIN_BACKEND", "file");
  secrets::testing::reset_keychain();
  const auto key = secrets::keychain_get_or_create_key();
  ASSERT_TRUE(key);
  ASSERT_TRUE(fs::exists(config.path() / "vistrel" / "store-encryption-key"));
  secrets::testing::reset_keychain();  // the loader finds the key afresh, by lookup only

  write_bytes(store(), sealed_store(R"({"ics_calendars": {"entries": [["Team", "u", true]]}})", *key));
  auto got = load();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->entries, (std::vector<IcsCalendarEntry>{{"Team", "u", true}}));

  write_bytes(store(), sealed_store("", *key));
  got = load();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->entries.empty());

  write_bytes(store(), std::string(secrets::kStoreMagic) + std::string(27, 'x'));
  got = load();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "failed to decrypt " + store().string() + ": data too short");

  write_bytes(store(), sealed_store("[]", vault::Key32::random()));
  got = load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("failed to decrypt " + store().string() + ": decrypt failed")) << got.error();

  // Seven bytes of the magic are the document itself.
  write_bytes(store(), "VLSTORE");
  got = load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("failed to parse")) << got.error();
}

TEST_F(IcsSettings, KeychainTextsAndNothingIsCreated) {
  write_bytes(store(), std::string(secrets::kStoreMagic) + std::string(40, 'x'));
  struct Case {
    std::optional<secrets::platform::RawLookup> lookup;
    bool available;
    std::string text;
  };
  const Case cases[] = {
      {secrets::platform::RawLookup{secrets::platform::RawLookup::Kind::not_found, {}}, true,
       "store.bin is encrypted, but the vistrel keychain key was not found. Open the app once or disable store "
       "encryption, then try again."},
      {secrets::platform::RawLookup{secrets::platform::RawLookup::Kind::denied, "refused"}, true,
       "store.bin is encrypted, but keychain access was denied. Grant vistrel keychain access or disable store "
       "encryption in the app, then try again."},
      {std::nullopt, false,
       "store.bin is encrypted, but this system keychain is unavailable. Disable store encryption in the app, then "
       "try again."},
  };
  for (const auto& c : cases) {
    backend_->next_lookup = c.lookup;
    backend_->is_available = c.available;
    secrets::testing::reset_keychain(backend_);
    auto got = load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.text);
  }
  EXPECT_EQ(backend_->creations, 0);
  EXPECT_FALSE(backend_->stored);
}

TEST(IcsCalendarEntries, ReaderWantsAnArray) {
  core::JsonReader reader(R"({"name": "a", "url": "b", "enabled": true})");
  auto got = read_ics_calendar_entries(reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace vistrel::connect
