#include "vistrel/secrets/keychain.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/core/process.hpp"
#include "vistrel/testing/matchers.hpp"
#include "vistrel/vault/base64.hpp"

#include "test_support.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::secrets;
using namespace vistrel::secrets::test;
using log::Level;

namespace {

std::string b64(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return vault::base64_encode(b);
}

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir("keychain"); }
  void TearDown() override {
    secrets::testing::reset_keychain(std::make_shared<platform::ScriptedBackend>());
    // A keyring daemon that is still shutting down may remove its own files meanwhile.
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(dir_); ++i) {
      fs::remove_all(dir_, ec);
      if (fs::exists(dir_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fs::exists(dir_)) << ec.message();
  }
  fs::path dir_;
};

// A stand-in for the `security` tool: logs its argv and answers from files beside it.
class FakeSecurity : public KeychainTest {
 protected:
  void SetUp() override {
    KeychainTest::SetUp();
    tool_ = dir_ / "security";
    write_text(tool_,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$d/argv.log\"\n"
               "case \"$1\" in\n"
               "  help) exit 0 ;;\n"
               "  find-generic-password)\n"
               "    [ -f \"$d/find.out\" ] && cat \"$d/find.out\"\n"
               "    [ -f \"$d/find.err\" ] && cat \"$d/find.err\" >&2\n"
               "    exit $(cat \"$d/find.rc\" 2>/dev/null || echo 0) ;;\n"
               "  delete-generic-password) exit 0 ;;\n"
               "  add-generic-password) exit $(cat \"$d/add.rc\" 2>/dev/null || echo 0) ;;\n"
               "esac\n",
               0755);
    secrets::testing::reset_keychain(platform::make_security_backend(tool_.string()));
  }
  void answer(std::string_view out, std::string_view err, int rc) {
    write_text(dir_ / "find.out", out);
    write_text(dir_ / "find.err", err);
    write_text(dir_ / "find.rc", std::to_string(rc));
  }
  std::vector<std::string> argv_lines() {
    std::vector<std::string> lines;
    std::string all = read_text(dir_ / "argv.log"), line;
    for (char c : all) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return lines;
  }
  fs::path tool_;
};

}  // namespace

TEST_F(FakeSecurity, LookupOutcomes) {
  struct Case {
    const char* name;
    std::string out, err;
    int rc;
    KeyLookupKind want;
    Level level;
    std::string log;
  };
  const Case cases[] = {
      {"found", b64(32) + "\n", "", 0, KeyLookupKind::Found, Level::debug,
       "keychain: retrieved existing encryption key"},
      {"could not be found", "", "security: The specified item could not be found in the keychain.\n", 44,
       KeyLookupKind::NotFound, Level::debug, "keychain: key not found"},
      {"SecItemNotFound", "", "SecItemNotFound", 1, KeyLookupKind::NotFound, Level::debug, "keychain: key not found"},
      {"denied", "", "  User interaction is not allowed.\n", 51, KeyLookupKind::Denied, Level::debug,
       "keychain: access denied or error: User interaction is not allowed."},
      {"empty output", "  \n", "", 0, KeyLookupKind::NotFound, Level::debug, "keychain: cache miss, checking keychain"},
      {"bad base64", "not*base64", "", 0, KeyLookupKind::NotFound, Level::warn,
       "keychain: stored key is not valid base64, treating as not found"},
      {"33 bytes", b64(33), "", 0, KeyLookupKind::NotFound, Level::warn,
       "keychain: stored key has wrong length (33), treating as not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    secrets::testing::reset_keychain(platform::make_security_backend(tool_.string()));
    answer(c.out, c.err, c.rc);
    LogCapture logs;
    auto r = keychain_get_key();
    EXPECT_EQ(r.kind, c.want);
    EXPECT_EQ(r.key.has_value(), c.want == KeyLookupKind::Found);
    EXPECT_TRUE(logs->has(c.level, c.log)) << logs->dump();
  }
  EXPECT_THAT(argv_lines(),
              ::testing::Contains("[find-generic-password][-s][com.vistrel.app][-a][store-encryption-key][-w]"));
  EXPECT_EQ(argv_lines().front(), "[help]");
}

TEST_F(FakeSecurity, CacheSurvivesRemovalOfTheItem) {
  answer(b64(32, 9), "", 0);
  auto first = keychain_get_key();
  ASSERT_EQ(first.kind, KeyLookupKind::Found);
  answer("", "could not be found", 44);
  LogCapture logs;
  auto again = keychain_get_key();
  ASSERT_EQ(again.kind, KeyLookupKind::Found);
  EXPECT_TRUE(*again.key == *first.key);
  EXPECT_TRUE(logs->has(Level::debug, "keychain: cache hit"));
}

TEST_F(FakeSecurity, CreationRemovesThenAddsWithTheExactVector) {
  answer("", "The specified item could not be found in the keychain.", 44);
  LogCapture logs;
  auto key = keychain_get_or_create_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(logs->has(Level::info, "keychain: generated and stored new encryption key"));
  auto lines = argv_lines();
  ASSERT_EQ(lines.size(), 4u);  // help, find, delete, add
  EXPECT_EQ(lines[2], "[delete-generic-password][-s][com.vistrel.app][-a][store-encryption-key]");
  const std::string encoded = vault::base64_encode(key->bytes());
  ASSERT_EQ(encoded.size(), 44u);
  EXPECT_EQ(lines[3],
            "[add-generic-password][-s][com.vistrel.app][-a][store-encryption-key][-w][" + encoded + "][-T][]");
  // The new key is cached: no further lookups.
  EXPECT_EQ(keychain_get_key().kind, KeyLookupKind::Found);
  EXPECT_EQ(argv_lines().size(), 4u);
}

TEST_F(FakeSecurity, FailedCreationAndDeniedGiveNoKey) {
  answer("", "not found: could not be found", 44);
  write_text(dir_ / "add.rc", "1");
  {
    LogCapture logs;
    EXPECT_FALSE(keychain_get_or_create_key());
    EXPECT_TRUE(logs->has(Level::warn, "keychain: failed to store encryption key"));
  }
  secrets::testing::reset_keychain(platform::make_security_backend(tool_.string()));
  answer("", "denied", 51);
  LogCapture logs;
  EXPECT_FALSE(keychain_get_or_create_key());
  EXPECT_TRUE(logs->has(Level::warn, "keychain: access denied \u2014 cannot create or retrieve encryption key"));
}

TEST_F(KeychainTest, ToolThatCannotStartIsUnavailableOrDenied) {
  secrets::testing::reset_keychain(platform::make_security_backend((dir_ / "no-such-tool").string()));
  LogCapture logs;
  EXPECT_EQ(keychain_get_key().kind, KeyLookupKind::Unavailable);
  EXPECT_TRUE(logs->has(Level::warn, "keychain: unavailable"));
  EXPECT_FALSE(keychain_get_or_create_key());

  // Available but the lookup cannot start: Denied.
  auto scripted = std::make_shared<platform::ScriptedBackend>();
  scripted->next_lookup = platform::RawLookup{platform::RawLookup::Kind::failed, {}};
  secrets::testing::reset_keychain(scripted);
  EXPECT_EQ(keychain_get_key().kind, KeyLookupKind::Denied);
  // The availability flag is computed once.
  EXPECT_EQ(keychain_get_key().kind, KeyLookupKind::NotFound);
  EXPECT_EQ(scripted->probes, 1);
}

TEST_F(KeychainTest, KeyFileIsOwnerOnlyInOwnerOnlyFolder) {
  const auto file = dir_ / "config" / "vistrel" / "store-encryption-key";
  secrets::testing::reset_keychain(platform::make_key_file_backend(file));
  auto key = keychain_get_or_create_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(read_text(file), vault::base64_encode(key->bytes()));
  for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_EQ(e.path(), file);  // no temp left

  secrets::testing::reset_keychain(platform::make_key_file_backend(file));
  auto again = keychain_get_key();
  ASSERT_EQ(again.kind, KeyLookupKind::Found);
  EXPECT_TRUE(*again.key == *key);
}

TEST_F(KeychainTest, BackendChoiceIsRecordedAndNeverSilentlyMoved) {
  const auto cfg = dir_ / "xdg";
  auto env =
      core::map_env_reader({{"XDG_CONFIG_HOME", cfg.string()}, {"HOME", dir_.string()}, {"PATH", "/nonexistent"}});
  auto choice = platform::select_keychain_backend(env);
  EXPECT_EQ(choice.backend->kind(), platform::BackendKind::file);
  EXPECT_FALSE(choice.recorded);
  EXPECT_EQ(choice.record_path, cfg / "vistrel" / "keychain-backend");

  ASSERT_FALSE(platform::record_keychain_backend(choice.record_path, platform::BackendKind::secret_service));
  EXPECT_EQ(mode_of(choice.record_path), 0600u);
  // Recorded secret-service stays secret-service even where no secret-tool can be found.
  auto later = platform::select_keychain_backend(env);
  EXPECT_EQ(later.backend->kind(), platform::BackendKind::secret_service);
  EXPECT_TRUE(later.recorded);

  auto named = platform::select_keychain_backend(
      core::map_env_reader({{"XDG_CONFIG_HOME", cfg.string()}, {"VISTREL_KEYCHAIN_BACKEND", "security"}}));
  EXPECT_EQ(named.backend->kind(), platform::BackendKind::security);
}

TEST_F(KeychainTest, SecretStoreKeyOnLinuxBackendsAlwaysHasAKey) {
  auto scripted = std::make_shared<platform::ScriptedBackend>();
  // A scripted backend stands for the `security` order; a file backend for Linux.
  const auto file = dir_ / "cfg" / "store-encryption-key";
  secrets::testing::reset_keychain(platform::make_key_file_backend(file));
  auto k = secret_store_key(dir_, false, core::map_env_reader({}));
  ASSERT_THAT(k, IsOk());
  ASSERT_TRUE(k->key.has_value());
  EXPECT_EQ(k->plain, PlainSecrets::refused);
  EXPECT_FALSE(fs::exists(dir_ / ".encrypt-store"));
  auto k2 = secret_store_key(dir_, true, core::map_env_reader({}));
  ASSERT_TRUE(k2 && k2->key.has_value());
  EXPECT_TRUE(*k2->key == *k->key);
  EXPECT_TRUE(fs::exists(dir_ / ".encrypt-store"));

  // Marker write failure with --encrypt-secrets fails the start-up.
  auto missing_dir = dir_ / "no" / "such";
  auto bad = secret_store_key(missing_dir, true, core::map_env_reader({}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "keychain: failed to persist encryption opt-in flag");

  // Opt-in order for a non-Linux backend: no lookup unless switched on; plain secrets are
  // then the user's choice.
  secrets::testing::reset_keychain(scripted);
  scripted->stored = b64(32);
  auto none = secret_store_key(dir_ / "cfg", false, core::map_env_reader({}));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->key.has_value());
  EXPECT_EQ(none->plain, PlainSecrets::allowed);
  EXPECT_EQ(scripted->lookups, 0);
  LogCapture logs;
  auto on = secret_store_key(dir_ / "cfg", false, core::map_env_reader({{"VISTREL_ENCRYPT_STORE", "1"}}));
  ASSERT_TRUE(on && on->key.has_value());
  EXPECT_TRUE(logs->has(Level::info, "keychain: using existing encryption key"));
}

// A stand-in for `secret-tool`: "probe" answers the availability lookup, "lookup" the key's
// lookup (rc 1 with nothing on stderr is not found), "store" the creation.
class FakeSecretTool : public KeychainTest {
 protected:
  void SetUp() override {
    KeychainTest::SetUp();
    tool_ = dir_ / "secret-tool";
    write_text(tool_,
               "#!/bin/sh\n"
               "d=$(dirname \"$0\")\n"
               "echo \"$1 $5\" >> \"$d/calls.log\"\n"
               "case \"$1 $5\" in\n"
               "  'lookup vistrel-availability-probe') exit $(cat \"$d/probe.rc\" 2>/dev/null || echo 1) ;;\n"
               "  lookup*) [ -f \"$d/item\" ] && cat \"$d/item\" && exit 0; exit 1 ;;\n"
               "  store*) if [ -f \"$d/store.refuse\" ]; then echo 'Cannot create an item in a locked collection' >&2; "
               "exit 1; fi\n"
               "          cat > \"$d/item\"; exit 0 ;;\n"
               "  clear*) rm -f \"$d/item\"; exit 0 ;;\n"
               "esac\n",
               0755);
    cfg_ = dir_ / "config" / "vistrel";
  }
  fs::path tool_, cfg_;
};

TEST_F(FakeSecretTool, KeyGoesToTheServiceOnStdinAndTheChoiceIsRecorded) {
  secrets::testing::reset_keychain(platform::make_secret_service_backend(tool_.string()), cfg_ / "keychain-backend");
  auto key = keychain_get_or_create_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(read_text(dir_ / "item"), vault::base64_encode(key->bytes()));
  EXPECT_EQ(read_text(cfg_ / "keychain-backend"), "secret-service\n");
  EXPECT_FALSE(fs::exists(cfg_ / "store-encryption-key"));
  EXPECT_EQ(read_text(dir_ / "calls.log").find(vault::base64_encode(key->bytes())), std::string::npos);
}

TEST_F(FakeSecretTool, RefusedCreationFallsBackToTheKeyFile) {
  write_text(dir_ / "store.refuse", "");
  secrets::testing::reset_keychain(platform::make_secret_service_backend(tool_.string()), cfg_ / "keychain-backend");
  LogCapture logs;
  auto key = keychain_get_or_create_key();
  ASSERT_TRUE(key);
  EXPECT_TRUE(logs->has(Level::warn, "keychain: the Secret Service refused the key; keeping it in the key file"));
  EXPECT_EQ(read_text(cfg_ / "store-encryption-key"), vault::base64_encode(key->bytes()));
  EXPECT_EQ(mode_of(cfg_ / "store-encryption-key"), 0600u);
  EXPECT_EQ(read_text(cfg_ / "keychain-backend"), "file\n");

  // The next start finds the same key through the record.
  auto env = core::map_env_reader({{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"HOME", dir_.string()}});
  auto later = platform::select_keychain_backend(env);
  ASSERT_EQ(later.backend->kind(), platform::BackendKind::file);
  secrets::testing::reset_keychain(later.backend);
  auto again = keychain_get_key();
  ASSERT_EQ(again.kind, KeyLookupKind::Found);
  EXPECT_TRUE(*again.key == *key);
}

TEST_F(FakeSecretTool, NoBackendStoringTheKeyLeavesNoRecord) {
  write_text(dir_ / "store.refuse", "");
  // The key file cannot be written either: a non-empty folder holds its name.
  fs::create_directories(cfg_ / "store-encryption-key");
  write_text(cfg_ / "store-encryption-key" / "x", "");
  secrets::testing::reset_keychain(platform::make_secret_service_backend(tool_.string()), cfg_ / "keychain-backend");
  EXPECT_FALSE(keychain_get_or_create_key());
  EXPECT_FALSE(fs::exists(cfg_ / "keychain-backend"));
}

// A recorded Secret Service that does not answer gives no key and no new key file; the store
// must then refuse plain writes rather than put secrets in the clear.
TEST_F(FakeSecretTool, UnreachableRecordedServiceGivesNoKeyAndNoPlainSecrets) {
  write_text(dir_ / "probe.rc", "2");
  secrets::testing::reset_keychain(platform::make_secret_service_backend(tool_.string()));
  LogCapture logs;
  auto k = secret_store_key(dir_, false, core::map_env_reader({}));
  ASSERT_THAT(k, IsOk());
  EXPECT_FALSE(k->key.has_value());
  EXPECT_EQ(k->plain, PlainSecrets::refused);
  EXPECT_TRUE(
      logs->has(Level::warn, "keychain: no encryption key \u2014 secrets cannot be saved until the keychain answers"));
  EXPECT_FALSE(fs::exists(cfg_ / "store-encryption-key"));
}

TEST_F(KeychainTest, ShouldEncryptStoreTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* marker;  // "file", "dir" or nullptr
    std::optional<std::string> store;
    bool want;
  };
  const Case cases[] = {
      {"nothing", {}, nullptr, std::nullopt, false},
      {"env 1", {{"VISTREL_ENCRYPT_STORE", "1"}}, nullptr, std::nullopt, true},
      {"env true", {{"VISTREL_ENCRYPT_STORE", "true"}}, nullptr, std::nullopt, false},
      {"env 1 space", {{"VISTREL_ENCRYPT_STORE", "1 "}}, nullptr, std::nullopt, false},
      {"marker file", {}, "file", std::nullopt, true},
      {"marker folder", {}, "dir", std::nullopt, true},
      {"magic only", {}, nullptr, std::string("VLSTORE1"), true},
      {"setting true", {}, nullptr, std::string(R"({"settings":{"encryptStore":true}})"), true},
      {"setting text", {}, nullptr, std::string(R"({"settings":{"encryptStore":"true"}})"), false},
      {"setting false", {}, nullptr, std::string(R"({"settings":{"encryptStore":false}})"), false},
      {"top level", {}, nullptr, std::string(R"({"encryptStore":true})"), false},
      {"not json", {}, nullptr, std::string("{"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = dir_ / "case";
    fs::remove_all(d);
    fs::create_directories(d);
    if (c.marker && std::string_view(c.marker) == "file") write_text(d / ".encrypt-store", "");
    if (c.marker && std::string_view(c.marker) == "dir") fs::create_directory(d / ".encrypt-store");
    if (c.store) write_text(d / "store.bin", *c.store);
    EXPECT_EQ(should_encrypt_store(d, core::map_env_reader(c.env)), c.want);
  }
}

TEST_F(KeychainTest, CredentialPermissions) {
  const std::pair<const char*, bool> files[] = {
      {"google-oauth.json", true},     {"MyToKeN.txt", true}, {"connections.json", true}, {"store.bin", true},
      {"connections.json.bak", false}, {"db.sqlite", true},   {"db.sqlite-wal", true},    {"notes.txt", false},
  };
  for (const auto& [name, _] : files) write_text(dir_ / name, "x", 0644);
  write_text(dir_ / "already-secret", "x", 0600);
  fs::create_directory(dir_ / "auth-folder");
  fs::create_directories(dir_ / "whatsapp-session" / "sub");
  write_text(dir_ / "whatsapp-session" / "creds", "x", 0644);
  write_text(dir_ / "whatsapp-session" / "sub" / "keys", "x", 0640);
  fs::create_directory_symlink(dir_ / "whatsapp-session", dir_ / "whatsapp-session" / "sub" / "loop");

  EXPECT_EQ(fix_credential_permissions(dir_), 6u + 2u);
  for (const auto& [name, tightened] : files) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(dir_ / name), tightened ? 0600u : 0644u);
  }
  EXPECT_EQ(mode_of(dir_ / "whatsapp-session" / "sub" / "keys"), 0600u);
  EXPECT_TRUE(fs::exists(dir_ / ".whatsapp-perms-fixed"));
  EXPECT_EQ(fix_credential_permissions(dir_), 0u);
  write_text(dir_ / "whatsapp-session" / "new", "x", 0644);
  EXPECT_EQ(fix_credential_permissions(dir_), 0u);  // walked once only
  EXPECT_EQ(mode_of(dir_ / "whatsapp-session" / "new"), 0644u);
}

// The Secret Service against a real gnome-keyring-daemon on a private session bus. The test
// re-runs itself inside `dbus-run-session` with the daemon started and unlocked.
TEST_F(KeychainTest, SecretServiceAgainstRealKeyring) {
  if (std::getenv("VISTREL_TEST_INSIDE_KEYRING") == nullptr) {
    const auto path = std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
      if (!core::find_program(tool, path)) GTEST_SKIP() << tool << " is not installed";
    }
    const auto self = fs::read_symlink("/proc/self/exe");
    core::Command cmd("dbus-run-session");
    cmd.args(
           {"--", "sh", "-c",
            "eval \"$(printf vistrel | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null)\"; "
            "export GNOME_KEYRING_CONTROL; exec \"$0\" --gtest_filter=KeychainTest.SecretServiceAgainstRealKeyring",
            self.string()})
        .env_set("VISTREL_TEST_INSIDE_KEYRING", "1")
        .env_set("HOME", dir_.string())
        .env_set("XDG_DATA_HOME", (dir_ / "data").string())
        .env_set("XDG_RUNTIME_DIR", dir_.string())
        .env_set("XDG_CONFIG_HOME", (dir_ / "config").string());
    auto out = core::run(cmd, core::RunOptions{.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->status.success()) << out->stdout_data << out->stderr_data;
    EXPECT_NE(out->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_data;
    return;
  }
  auto backend = platform::make_secret_service_backend();
  ASSERT_TRUE(backend->available());
  secrets::testing::reset_keychain(backend);
  EXPECT_EQ(keychain_get_key().kind, KeyLookupKind::NotFound);
  auto key = keychain_get_or_create_key();
  ASSERT_TRUE(key);
  secrets::testing::reset_keychain(platform::make_secret_service_backend());
  auto again = keychain_get_key();
  ASSERT_EQ(again.kind, KeyLookupKind::Found);
  EXPECT_TRUE(*again.key == *key);
  backend->remove();
  secrets::testing::reset_keychain(platform::make_secret_service_backend());
  EXPECT_EQ(keychain_get_key().kind, KeyLookupKind::NotFound);
}
