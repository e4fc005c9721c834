// The settings store's atomic replace under a failing call or a power cut after any call: the
// file holds the old document or the new one, never a torn one, and a write reported done is
// durable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/files/testing/fault_file_ops.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/platform/keychain_backend.hpp"
#include "vistrel/secrets/store_file.hpp"
#include "vistrel/vault/base64.hpp"

#include "test_support.hpp"

using namespace vistrel;
using namespace vistrel::secrets;
using namespace vistrel::secrets::test;
using files::testing::FaultRun;

namespace {

TEST(SettingsStoreFaults, EveryStepLeavesTheOldOrTheNewDocument) {
  const auto dir = make_temp_dir("store_faults");
  auto backend = std::make_shared<platform::ScriptedBackend>();
  backend->stored = vault::base64_encode(vault::Key32::random().bytes());
  secrets::testing::reset_keychain(backend);
  const auto path = dir / "store.bin";
  const nlohmann::json old_doc = {{"kept", "old"}, {"n", 1}};
  const nlohmann::json new_doc = {{"written", "new"}, {"list", {1, 2, 3}}};

  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "plain");
    std::size_t runs = 0;
    files::testing::for_each_fault(
        [&] {
          fs::remove_all(dir);
          fs::create_directories(dir);
          ASSERT_TRUE(write_settings_store_file(path, old_doc, sealed));
        },
        [&] { return write_settings_store_file(path, new_doc, sealed).has_value(); },
        [&](const FaultRun& run) {
          ++runs;
          SCOPED_TRACE(fmt::format("{} {} {}", run.power_cut ? "power cut after" : "failed", run.index,
                                   files::testing::call_name(run.call)));
          auto now = load_settings_store_file(path);
          ASSERT_TRUE(now) << now.error().to_string();
          EXPECT_TRUE(*now == old_doc || *now == new_doc) << now->dump();
          if (run.reported_ok) {
            EXPECT_EQ(*now, new_doc);
          }
          if (run.before_rename && (run.power_cut || !run.reported_ok)) {
            EXPECT_EQ(*now, old_doc);
          }
          // A failure before the rename takes its temp file with it (a power cut may leave one).
          if (!run.power_cut && !run.reported_ok && run.before_rename) {
            std::size_t entries = 0;
            for (const auto& e : fs::directory_iterator(dir)) entries += e.path() == path ? 0 : 1;
            EXPECT_EQ(entries, 0u);
          }
        });
    // temp, write, mode, fsync, close, rename, and the folder's open, fsync and close
    EXPECT_GE(runs, 2u * 9u);
  }
  secrets::testing::reset_keychain();
  fs::remove_all(dir);
}

}  // namespace
