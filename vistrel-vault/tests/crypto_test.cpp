#include "vistrel/vault/crypto.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace fs = std::filesystem;
using namespace vistrel::vault;

namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((7 * i + 3) & 0xff);
  return b;
}

Key32 key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return Key32(k);
}

Nonce nonce_of(std::uint8_t first) {
  Nonce n{};
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(first + i);
  return n;
}

fs::path fixture(const char* name) {
  const char* src = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return fs::path(src ? src : ".") / "vistrel-vault/tests/fixtures" / name;
}

class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vault_crypto_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const Bytes& content) {
    auto p = dir_ / name;
    write_file(p, content);
    return p;
  }
  bool no_temp_files() {
    for (auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() == ".vault_tmp") return false;
    }
    return true;
  }

  fs::path dir_;
};

}  // namespace

// RFC 8439 section 2.8.2 through the wrapper every component uses.
TEST(VaultAead, Rfc8439AeadVector) {
  std::array<std::uint8_t, 32> kb{};
  for (std::size_t i = 0; i < 32; ++i) kb[i] = static_cast<std::uint8_t>(0x80 + i);
  const Key32 key(kb);
  const Nonce nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes expected = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto sealed = aead_seal(key, nonce, as_bytes(plaintext), aad);
  ASSERT_THAT(sealed, IsOk());
  EXPECT_EQ(*sealed, expected);
  auto opened = aead_open(key, nonce, *sealed, aad);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(as_text(*opened), plaintext);

  Bytes tampered = *sealed;
  tampered[3] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, tampered, aad));
  EXPECT_FALSE(aead_open(key, nonce, *sealed, {}));  // the associated data is authenticated too
}

// RFC 9106 section 5.3 (Argon2id, 4 lanes) through the libargon2 wrapper.
TEST(VaultArgon2, Rfc9106Argon2idVector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  auto tag = argon2id(password, salt,
                      Argon2idParams{.memory_kib = 32, .iterations = 3, .lanes = 4, .output_length = 32}, secret, ad);
  ASSERT_THAT(tag, IsOk());
  EXPECT_EQ(*tag, hex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

// Made with Debian's argon2 program:
//   printf '%s' 'correct horse battery staple' | argon2 'vistrel-vault-salt-0123456789abc' -id -t 3 -k 65536 -p 4 -l 32
//   -r -v 13
TEST(VaultArgon2, DeriveVaultKeyMatchesReferenceProgram) {
  const std::string salt_text = "vistrel-vault-salt-0123456789abc";
  ASSERT_EQ(salt_text.size(), 32u);
  std::array<std::uint8_t, 32> salt{};
  std::copy(salt_text.begin(), salt_text.end(), salt.begin());
  auto key = derive_vault_key(as_bytes("correct horse battery staple"), salt);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(Bytes(key->bytes().begin(), key->bytes().end()),
            hex("759a367e6ce4eb98833cd925ab9620879bb555a4a19291500d62b7fc7ca0c034"));
}

TEST(VaultArgon2, DerivationErrorCarriesLibraryText) {
  // 3 lanes need at least 24 KiB; libargon2 refuses fewer.
  auto r = argon2id(as_bytes("pw"), Bytes(16, 1), Argon2idParams{.memory_kib = 1, .iterations = 1, .lanes = 4});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(VaultSealedBox, FixtureOpensAndIsRecreatedByteForByte) {
  const Bytes box = read_file(fixture("sealed_box.bin"));
  ASSERT_FALSE(box.empty());
  const Key32 key = key_of(0);
  auto opened = open_sealed(box, key);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(as_text(*opened), "vistrel sealed box fixture");
  auto again = fixtures::seal_bytes_with_nonce(*opened, key, nonce_of(0x10));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, box);
}

TEST(VaultSealedBox, SizesFreshNoncesAndFailures) {
  const Key32 key = key_of(9);
  auto empty = seal_bytes({}, key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto opened = open_sealed(*empty, key);
  ASSERT_THAT(opened, IsOk());
  EXPECT_TRUE(opened->empty());

  auto a = seal_bytes(as_bytes("same"), key), b = seal_bytes(as_bytes("same"), key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(as_text(*open_sealed(*a, key)), "same");
  EXPECT_EQ(as_text(*open_sealed(*b, key)), "same");

  auto short_box = open_sealed(Bytes(27, 0), key);
  ASSERT_FALSE(short_box);
  EXPECT_EQ(short_box.error().kind, VaultErrorKind::Crypto);
  EXPECT_EQ(short_box.error().to_string(), "crypto error: data too short");

  auto wrong = open_sealed(*a, key_of(10));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("decrypt failed (wrong key or corrupted): ")) << wrong.error().message;
}

TEST(VaultErrors, DisplayTexts) {
  EXPECT_EQ(VaultError::not_set_up().to_string(), "vault is not set up \u2014 run setup first");
  EXPECT_EQ(VaultError::already_locked().to_string(), "vault is already locked");
  EXPECT_EQ(VaultError::already_unlocked().to_string(), "vault is already unlocked");
  EXPECT_EQ(VaultError::wrong_password().to_string(), "wrong password");
  EXPECT_EQ(VaultError::crypto("x").to_string(), "crypto error: x");
  EXPECT_EQ(VaultError::io_eof().to_string(), "io error: failed to fill whole buffer");
  EXPECT_EQ(VaultError::other("plain").to_string(), "plain");
  EXPECT_EQ(VaultError::io(ENOENT).to_string(), "io error: No such file or directory");
}

TEST_F(VaultFiles, FixtureDecryptsAndIsRecreatedByteForByte) {
  const Bytes vault = read_file(fixture("vault_two_chunks.bin"));
  ASSERT_EQ(vault.size(), 20u + (4 + 65552) + (4 + 1016));
  auto p = file("two_chunks", vault);
  auto r = decrypt_file(p, key_of(0));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(p), pattern(65536 + 1000));
  auto e = fixtures::encrypt_file_with_nonce(p, key_of(0), nonce_of(0xa0));
  ASSERT_THAT(e, IsOk());
  EXPECT_EQ(read_file(p), vault);
}

TEST_F(VaultFiles, SizesRoundTrip) {
  struct Case {
    std::size_t plain;
    std::size_t encrypted;
  };
  const Case cases[] = {
      {0, 20},
      {1, 20 + 4 + 17},
      {65536, 20 + 4 + 65552},
      {65537, 20 + 4 + 65552 + 4 + 17},
      {3 * 65536 + 5, 20 + 3 * (4 + 65552) + 4 + 21},
      // Past the streams' 1 MiB blocks: records keep 64 KiB each across block edges.
      {32 * 65536, 20 + 32 * (4 + 65552)},
      {33 * 65536 + 7, 20 + 33 * (4 + 65552) + 4 + 23},
  };
  const Key32 key = key_of(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = pattern(c.plain);
    auto p = file("f" + std::to_string(c.plain), plain);
    ASSERT_TRUE(*encrypt_file(p, key));
    const Bytes enc = read_file(p);
    ASSERT_EQ(enc.size(), c.encrypted);
    EXPECT_EQ(std::string(enc.begin(), enc.begin() + 8), "VLVAULT1");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(*encrypt_file(p, key));  // already encrypted: untouched
    EXPECT_EQ(read_file(p), enc);
    ASSERT_TRUE(*decrypt_file(p, key));
    EXPECT_EQ(read_file(p), plain);
    EXPECT_FALSE(*decrypt_file(p, key));
    EXPECT_FALSE(fs::exists(vault_temp_path(p)));
  }
}

TEST_F(VaultFiles, ShortAndMagicPrefixedPlaintexts) {
  const Key32 key = key_of(2);
  auto tiny = file("tiny", Bytes{'V', 'L'});
  EXPECT_FALSE(*is_vault_file(tiny));
  EXPECT_FALSE(*decrypt_file(tiny, key));
  EXPECT_EQ(read_file(tiny), (Bytes{'V', 'L'}));
  Bytes lookalike(as_bytes("VLVAULT1 but plain").begin(), as_bytes("VLVAULT1 but plain").end());
  auto p = file("lookalike", lookalike);
  EXPECT_FALSE(*encrypt_file(p, key));
  EXPECT_EQ(read_file(p), lookalike);
  auto missing = is_vault_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, VaultErrorKind::Io);
  EXPECT_FALSE(encrypt_file(dir_ / "missing", key));
  EXPECT_FALSE(fs::exists(vault_temp_path(dir_ / "missing")));
}

// Every refused input stays as it was and no temp file remains.
TEST_F(VaultFiles, DamagedFilesAreRefusedAndLeftUnchanged) {
  const Key32 key = key_of(3);
  auto src = file("src", pattern(2 * 65536 + 100));
  ASSERT_TRUE(*encrypt_file(src, key));
  const Bytes good = read_file(src);
  const std::size_t rec = 4 + 65552;
  const std::size_t first = 20, second = first + rec, third = second + rec;

  auto with_len = [&](std::uint32_t len) {
    Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(first));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    b.resize(b.size() + len, 0);
    return b;
  };
  Bytes swapped(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(first));
  swapped.insert(swapped.end(), good.begin() + static_cast<std::ptrdiff_t>(second),
                 good.begin() + static_cast<std::ptrdiff_t>(third));
  swapped.insert(swapped.end(), good.begin() + static_cast<std::ptrdiff_t>(first),
                 good.begin() + static_cast<std::ptrdiff_t>(second));
  swapped.insert(swapped.end(), good.begin() + static_cast<std::ptrdiff_t>(third), good.end());
  Bytes flipped = good;
  flipped[second + 10] ^= 0x40;

  struct Case {
    const char* name;
    Bytes content;
    const char* message;
  };
  const Case cases[] = {
      {"cut in a body", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second + 100)),
       "io error: failed to fill whole buffer"},
      {"cut in a length field", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second + 2)),
       "io error: failed to fill whole buffer"},
      {"cut in the header", Bytes(good.begin(), good.begin() + 15), "io error: failed to fill whole buffer"},
      {"records swapped", swapped,
       "crypto error: decrypt chunk 0 failed (wrong key or corrupted): authentication failed"},
      {"bit flipped", flipped, "crypto error: decrypt chunk 1 failed (wrong key or corrupted): authentication failed"},
      {"length above the limit", with_len(66577), "crypto error: chunk 0 too large: 66577 bytes"},
      {"sealed chunk shorter than a tag", with_len(5),
       "crypto error: decrypt chunk 0 failed (wrong key or corrupted): authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = file("damaged", c.content);
    auto r = decrypt_file(p, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(read_file(p), c.content);
    EXPECT_TRUE(no_temp_files());
  }

  // The largest accepted length is read and authenticated (and fails only the tag).
  auto at_limit = file("damaged", with_len(66576));
  auto r = decrypt_file(at_limit, key);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("decrypt chunk 0 failed"), std::string::npos);

  // A record moved into another file of the same key fails: the base nonce differs.
  auto other = file("other", pattern(10));
  ASSERT_TRUE(*encrypt_file(other, key));
  Bytes moved = read_file(other);
  moved.resize(20);
  moved.insert(moved.end(), good.begin() + static_cast<std::ptrdiff_t>(first),
               good.begin() + static_cast<std::ptrdiff_t>(second));
  write_file(other, moved);
  EXPECT_FALSE(decrypt_file(other, key));

  // Wrong key.
  auto wrong = decrypt_file(src, key_of(4));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, VaultErrorKind::Crypto);
  EXPECT_EQ(read_file(src), good);

  // A cut exactly at a record boundary is not detectable (there is no end marker).
  auto cut = file("cut", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(second)));
  ASSERT_TRUE(*decrypt_file(cut, key));
  EXPECT_EQ(read_file(cut), pattern(65536));
}

// Damage far into a file (past the first buffered blocks) names the right record and still
// leaves the input untouched.
TEST_F(VaultFiles, DamageBeyondTheFirstBlocksIsFound) {
  const Key32 key = key_of(6);
  const Bytes plain = pattern(40 * 65536 + 9);
  auto src = file("big", plain);
  ASSERT_TRUE(*encrypt_file(src, key));
  const Bytes good = read_file(src);
  const std::size_t rec = 4 + 65552;
  Bytes flipped = good;
  flipped[20 + 23 * rec + 4 + 100] ^= 0x01;
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(20 + 31 * rec + 4 + 65000));
  Bytes cut_len(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(20 + 17 * rec + 3));
  struct Case {
    const char* name;
    const Bytes& content;
    const char* message;
  };
  const Case cases[] = {
      {"bit flipped in record 23", flipped,
       "crypto error: decrypt chunk 23 failed (wrong key or corrupted): authentication failed"},
      {"cut in the body of record 31", cut, "io error: failed to fill whole buffer"},
      {"cut in the length of record 17", cut_len, "io error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = file("damaged", c.content);
    auto r = decrypt_file(p, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(read_file(p), c.content);
    EXPECT_TRUE(no_temp_files());
  }
  ASSERT_TRUE(*decrypt_file(src, key));
  EXPECT_EQ(read_file(src), plain);
}

TEST_F(VaultFiles, TempNameIsPerFileAndExclusive) {
  EXPECT_EQ(vault_temp_path("/d/db.sqlite"), fs::path("/d/db.sqlite.vault_tmp"));
  EXPECT_NE(vault_temp_path("/d/db.sqlite"), vault_temp_path("/d/db.sqlite-wal"));
  const Key32 key = key_of(5);
  auto p = file("db.sqlite", pattern(100));
  write_file(vault_temp_path(p), Bytes{1});  // someone else's file at the temp name
  auto r = encrypt_file(p, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_exists);
  EXPECT_EQ(read_file(p), pattern(100));
  EXPECT_EQ(read_file(vault_temp_path(p)), Bytes{1});
}

TEST_F(VaultFiles, AppendLineCreatesOwnerOnlyFile) {
  auto p = dir_ / ".vault_journal";
  ASSERT_TRUE(append_line_to_file(p, "a/b"));
  ASSERT_TRUE(append_line_to_file(p, "c"));
  EXPECT_EQ(as_text(read_file(p)), "a/b\nc\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(append_line_to_file(dir_ / "no" / "such", "x"));
}

TEST(VaultKey, CopiesCompareAndMovesWipe) {
  Key32 a = key_of(7);
  Key32 b = a;
  EXPECT_TRUE(a == b);
  Key32 c = std::move(b);
  EXPECT_TRUE(c == a);
  EXPECT_TRUE(b == Key32());  // NOLINT(bugprone-use-after-move): a moved-from key is zeros
  EXPECT_FALSE(Key32::from_bytes(Bytes(31, 0)));
  EXPECT_TRUE(Key32::from_bytes(Bytes(32, 0)));
  EXPECT_FALSE(Key32::random() == Key32::random());
}
