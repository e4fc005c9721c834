// Encrypting and decrypting a file in place under a failing call or a power cut after any
// call: the file is the old one or the new one (a VLVAULT1 file that opens to the same
// plaintext), never a torn one, and a run reported done is durable.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vistrel/files/testing/fault_file_ops.hpp"
#include "vistrel/vault/crypto.hpp"

namespace fs = std::filesystem;
using namespace vistrel::vault;
using vistrel::files::testing::FaultRun;

namespace {

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

enum class Held { plaintext, vault_file, torn };

// What `p` holds: the plaintext, a vault file that decrypts to it, or anything else.
Held what_is(const fs::path& p, const Bytes& plaintext, const Key32& key) {
  const Bytes now = read_file(p);
  if (now == plaintext) return Held::plaintext;
  const fs::path copy = p.string() + ".check";
  write_file(copy, now);
  auto opened = decrypt_file(copy, key);
  const bool same = opened && *opened && read_file(copy) == plaintext;
  fs::remove(copy);
  return same ? Held::vault_file : Held::torn;
}

class Folder {
 public:
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "vistrel-vault-fault-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(VaultFileFaults, EveryStepLeavesTheOldOrTheNewFile) {
  Folder dir;
  const Key32 key = Key32::random();
  // Three records, the last one short.
  Bytes plaintext(2 * kVaultChunkSize + 1234);
  for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const fs::path path = dir.path() / "frame.mp4";
  write_file(path, plaintext);
  ASSERT_TRUE(encrypt_file(path, key));
  const Bytes sealed = read_file(path);

  struct Case {
    const char* name;
    bool encrypt;
    const Bytes& start;
    Held before, after;
  };
  const Case cases[] = {
      {"encrypt", true, plaintext, Held::plaintext, Held::vault_file},
      {"decrypt", false, sealed, Held::vault_file, Held::plaintext},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::size_t runs = 0;
    vistrel::files::testing::for_each_fault(
        [&] {
          fs::remove_all(dir.path());
          fs::create_directories(dir.path());
          write_file(path, k.start);
        },
        [&] {
          auto r = k.encrypt ? encrypt_file(path, key) : decrypt_file(path, key);
          return r.has_value() && *r;
        },
        [&](const FaultRun& run) {
          ++runs;
          SCOPED_TRACE(std::string(run.power_cut ? "power cut after " : "failed ") + std::to_string(run.index) + " " +
                       std::string(vistrel::files::testing::call_name(run.call)));
          const Held held = what_is(path, plaintext, key);
          EXPECT_NE(held, Held::torn);
          if (run.reported_ok) {
            EXPECT_EQ(held, k.after);
          }
          // Without its rename the old file stands (a failed close of the input is no failure).
          if (run.before_rename && (run.power_cut || !run.reported_ok)) {
            EXPECT_EQ(held, k.before);
          }
          // A failure before the rename removes the temp file; a failed rename leaves it whole.
          if (!run.power_cut && !run.reported_ok && run.before_rename &&
              run.call != vistrel::files::testing::Call::rename) {
            EXPECT_FALSE(fs::exists(vault_temp_path(path)));
          }
        });
    // open, header, records, fsync, close (both), rename, and the folder's open, fsync and close
    EXPECT_GE(runs, 2u * 9u);
  }
}

}  // namespace
