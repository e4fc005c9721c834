#include "vistrel/vault/crypto.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "vistrel/files/file_ops.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::vault {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Close errors matter for written files: they can report a failed write-back.
  int close() {
    if (fd_ < 0) return 0;
    int rc = files::file_ops().close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads up to `size` bytes, stopping early only at end of file.
std::expected<std::size_t, VaultError> read_full(int fd, std::uint8_t* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VaultError::io(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<void, VaultError> write_all(int fd, const std::uint8_t* buf, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = files::file_ops().write(fd, buf + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(VaultError::io(errno));
    }
    if (n == 0) return std::unexpected(VaultError::io_write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, VaultError> fsync_dir_of(const std::filesystem::path& path) {
  if (files::fsync_parent_folder(path) != 0) return std::unexpected(VaultError::io(errno));
  return {};
}

void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32_le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}

// Plaintext moves in blocks of 16 records: one read and one write per MiB instead of per record.
constexpr std::size_t kIoBlock = 16 * kVaultChunkSize;
constexpr std::size_t kRecordOverhead = 4 + kTagSize;
// Written bytes between writeback kicks: the disk works while the next blocks are sealed, so
// the closing fsync waits only for the tail.
constexpr off_t kWritebackStep = 8 << 20;

// Heap memory that is wiped when it goes away (it holds plaintext) and never zero-filled
// first: both streams fill it before they read it.
class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : data_(new std::uint8_t[size]), size_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { secure_clear(data_.get(), size_); }
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_;
};

// Starts write-back of what was written so far in steps; a hint only (the fsync before the
// rename is what makes the file durable and reports write errors).
class Writeback {
 public:
  explicit Writeback(int fd) : fd_(fd) {}
  void wrote(std::size_t n) {
    written_ += static_cast<off_t>(n);
    if (written_ - started_ < kWritebackStep) return;
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
#endif
    started_ = written_;
  }

 private:
  int fd_;
  off_t written_ = 0;
  off_t started_ = 0;
};

// Buffered reading of a vault file: `want(n)` makes up to n bytes available at `data()`
// (fewer only at end of file), refilling with large reads.
class BlockReader {
 public:
  explicit BlockReader(int fd) : fd_(fd), buf_(kIoBlock + kRecordOverhead + kVaultMaxRecordLength) {}
  std::expected<std::size_t, VaultError> want(std::size_t n) {
    if (end_ - pos_ >= n) return n;
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    while (end_ < n && !eof_) {
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(VaultError::io(errno));
      }
      if (r == 0) eof_ = true;
      end_ += static_cast<std::size_t>(r);
    }
    return std::min(n, end_);
  }
  const std::uint8_t* data() { return buf_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  int fd_;
  WipedBuffer buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// The common frame of both directions: open the input and an exclusive temp file, run the
// body, then fsync + rename + folder fsync; any failure before the rename removes the temp.
template <class Body>
std::expected<bool, VaultError> transform_in_place(const std::filesystem::path& path, Body body) {
  const auto tmp = vault_temp_path(path);
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(VaultError::io(errno));
  (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  files::FileOps& ops = files::file_ops();
  Fd out(ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return std::unexpected(VaultError::io(errno));

  auto fail = [&](VaultError e) -> std::expected<bool, VaultError> {
    out.close();
    in.close();
    ops.unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = body(in.get(), out.get()); !r) return fail(std::move(r.error()));
  if (ops.fsync(out.get()) != 0) return fail(VaultError::io(errno));
  if (out.close() != 0) return fail(VaultError::io(errno));
  in.close();
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(VaultError::io(errno));
  VISTREL_TRY_VOID(fsync_dir_of(path));
  return true;
}

std::expected<bool, VaultError> encrypt_impl(const std::filesystem::path& path, const Key32& key, const Nonce& base) {
  VISTREL_TRY(auto is_vault, is_vault_file(path));
  if (is_vault) return false;

  return transform_in_place(path, [&](int in, int out) -> std::expected<void, VaultError> {
    Aead aead(key);
    std::array<std::uint8_t, kVaultHeaderSize> header{};
    std::memcpy(header.data(), kVaultMagic.data(), kVaultMagic.size());
    std::memcpy(header.data() + kVaultMagic.size(), base.data(), base.size());
    if (auto r = write_all(out, header.data(), header.size()); !r) return r;

    WipedBuffer plain(kIoBlock);
    WipedBuffer records(kIoBlock + (kIoBlock / kVaultChunkSize) * kRecordOverhead);
    Writeback writeback(out);
    std::uint64_t counter = 0;
    for (;;) {
      // A short read happens only at the end of the file, so every record but the last
      // holds exactly one full chunk.
      VISTREL_TRY(auto got, read_full(in, plain.data(), plain.size()));
      if (got == 0) break;
      std::size_t used = 0;
      for (std::size_t off = 0; off < got; off += kVaultChunkSize, ++counter) {
        const std::size_t len = std::min(kVaultChunkSize, got - off);
        put_u32_le(records.data() + used, static_cast<std::uint32_t>(len + kTagSize));
        used += 4;
        if (auto r =
                aead.seal_to(chunk_nonce(base, counter), std::span(plain.data() + off, len), records.data() + used);
            !r) {
          return std::unexpected(VaultError::crypto(fmt::format("encrypt chunk {}: {}", counter, r.error())));
        }
        used += len + kTagSize;
      }
      if (auto r = write_all(out, records.data(), used); !r) return r;
      writeback.wrote(used);
      if (got < plain.size()) break;
    }
    return {};
  });
}

}  // namespace

std::filesystem::path vault_temp_path(const std::filesystem::path& path) {
  auto p = path;
  p += ".vault_tmp";
  return p;
}

Nonce chunk_nonce(const Nonce& base, std::uint64_t index) noexcept {
  Nonce n = base;
  for (int i = 0; i < 8; ++i) n[4 + i] ^= static_cast<std::uint8_t>(index >> (8 * i));
  return n;
}

std::expected<bool, VaultError> is_vault_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(VaultError::io(errno));
  std::array<std::uint8_t, 8> head{};
  VISTREL_TRY(auto got, read_full(fd.get(), head.data(), head.size()));
  return got == head.size() && std::memcmp(head.data(), kVaultMagic.data(), head.size()) == 0;
}

std::expected<bool, VaultError> encrypt_file(const std::filesystem::path& path, const Key32& key) {
  return encrypt_impl(path, key, random_nonce());
}

std::expected<bool, VaultError> decrypt_file(const std::filesystem::path& path, const Key32& key) {
  VISTREL_TRY(auto is_vault, is_vault_file(path));
  if (!is_vault) return false;

  return transform_in_place(path, [&](int in, int out) -> std::expected<void, VaultError> {
    Aead aead(key);
    BlockReader reader(in);
    VISTREL_TRY(auto head, reader.want(kVaultHeaderSize));
    if (head != kVaultHeaderSize) return std::unexpected(VaultError::io_eof());
    if (std::memcmp(reader.data(), kVaultMagic.data(), kVaultMagic.size()) != 0) {
      return std::unexpected(VaultError::crypto("bad magic header"));
    }
    Nonce base{};
    std::memcpy(base.data(), reader.data() + kVaultMagic.size(), base.size());
    reader.consume(kVaultHeaderSize);

    WipedBuffer plain(kIoBlock + kVaultMaxRecordLength);
    Writeback writeback(out);
    std::size_t used = 0;
    auto flush = [&]() -> std::expected<void, VaultError> {
      if (auto r = write_all(out, plain.data(), used); !r) return r;
      writeback.wrote(used);
      used = 0;
      return {};
    };
    std::uint64_t counter = 0;
    for (;;) {
      VISTREL_TRY(auto got, reader.want(4));
      if (got == 0) break;  // a clean end at a record boundary
      // A length field cut short is a truncated file, never a silent end.
      if (got != 4) return std::unexpected(VaultError::io_eof());
      const std::uint32_t len = get_u32_le(reader.data());
      if (len > kVaultMaxRecordLength) {
        return std::unexpected(VaultError::crypto(fmt::format("chunk {} too large: {} bytes", counter, len)));
      }
      reader.consume(4);
      VISTREL_TRY(auto body, reader.want(len));
      if (body != len) return std::unexpected(VaultError::io_eof());
      if (used + len > plain.size()) {
        if (auto r = flush(); !r) return r;
      }
      if (auto o = aead.open_to(chunk_nonce(base, counter), std::span(reader.data(), len), plain.data() + used); !o) {
        return std::unexpected(VaultError::crypto(
            fmt::format("decrypt chunk {} failed (wrong key or corrupted): {}", counter, o.error())));
      }
      used += len - kTagSize;  // open_to refused anything shorter than the tag
      reader.consume(len);
      if (used >= kIoBlock) {
        if (auto r = flush(); !r) return r;
      }
      ++counter;
    }
    return flush();
  });
}

std::expected<Key32, VaultError> derive_vault_key(std::span<const std::uint8_t> password,
                                                  std::span<const std::uint8_t, kVaultSaltSize> salt) {
  auto out = argon2id(password, salt, Argon2idParams{});
  if (!out) return std::unexpected(VaultError::crypto(fmt::format("key derivation failed: {}", out.error())));
  Key32 key(std::span<const std::uint8_t, kKeySize>(out->data(), kKeySize));
  secure_clear(out->data(), out->size());
  return key;
}

std::expected<Bytes, VaultError> seal_bytes(std::span<const std::uint8_t> plaintext, const Key32& key) {
  return fixtures::seal_bytes_with_nonce(plaintext, key, random_nonce());
}

std::expected<Bytes, VaultError> open_sealed(std::span<const std::uint8_t> sealed, const Key32& key) {
  if (sealed.size() < kSealedOverhead) return std::unexpected(VaultError::crypto("data too short"));
  Nonce nonce{};
  std::memcpy(nonce.data(), sealed.data(), nonce.size());
  auto plain = aead_open(key, nonce, sealed.subspan(kNonceSize));
  if (!plain) {
    return std::unexpected(
        VaultError::crypto(fmt::format("decrypt failed (wrong key or corrupted): {}", plain.error())));
  }
  return std::move(*plain);
}

std::expected<void, VaultError> append_line_to_file(const std::filesystem::path& path, std::string_view text) {
  Fd fd(files::file_ops().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(VaultError::io(errno));
  std::string line(text);
  line.push_back('\n');
  if (auto r = write_all(fd.get(), reinterpret_cast<const std::uint8_t*>(line.data()), line.size()); !r) return r;
  if (fd.close() != 0) return std::unexpected(VaultError::io(errno));
  return {};
}

namespace fixtures {

std::expected<bool, VaultError> encrypt_file_with_nonce(const std::filesystem::path& path, const Key32& key,
                                                        const Nonce& base_nonce) {
  return encrypt_impl(path, key, base_nonce);
}

std::expected<Bytes, VaultError> seal_bytes_with_nonce(std::span<const std::uint8_t> plaintext, const Key32& key,
                                                       const Nonce& nonce) {
  Bytes out(nonce.begin(), nonce.end());
  out.reserve(kNonceSize + plaintext.size() + kTagSize);
  Aead aead(key);
  if (auto r = aead.seal(nonce, plaintext, out); !r) {
    return std::unexpected(VaultError::crypto(fmt::format("encrypt failed: {}", r.error())));
  }
  return out;
}

}  // namespace fixtures
}  // namespace vistrel::vault
