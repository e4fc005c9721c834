// vault_crypto_bench [--size 256M] [--dir /tmp] [--runs 3] [--derive-runs 5]
// Prints encrypt_file / decrypt_file throughput, in-memory ChaCha20-Poly1305 over the same
// bytes in 64 KiB chunks, their ratio (file / memory, expected >= 0.5) and the median
// derive_vault_key time. For reference it also times a durable copy of the same bytes with no
// cipher (large reads and writes, fsync, rename, folder fsync): the disk's own limit for a
// file operation that must be on stable storage before it replaces its input.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/vault/crypto.hpp"

using namespace vistrel::vault;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t parse_size(const std::string& s) {
  std::size_t mult = 1;
  std::string digits = s;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
      case 'k':
        mult = 1ull << 10;
        digits.pop_back();
        break;
      case 'M':
      case 'm':
        mult = 1ull << 20;
        digits.pop_back();
        break;
      case 'G':
      case 'g':
        mult = 1ull << 30;
        digits.pop_back();
        break;
      default:
        break;
    }
  }
  return std::stoull(digits) * mult;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Read + write in 1 MiB blocks to "<path>.copy_tmp", fsync, rename over the input, fsync the
// folder: what encrypt_file does minus the cipher.
bool durable_copy(const std::filesystem::path& path) {
  const auto tmp = std::filesystem::path(path.string() + ".copy_tmp");
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  ::close(in);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  const int d = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 256ull << 20;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  int derive_runs = 5;
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size")
      size = parse_size(argv[i + 1]);
    else if (a == "--dir")
      dir = argv[i + 1];
    else if (a == "--derive-runs")
      derive_runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--size 256M] [--dir DIR] [--runs N] [--derive-runs N]\n", argv[0]);
      return 2;
    }
  }
  const Key32 key = Key32::random();
  std::vector<std::uint8_t> data(size);
  random_bytes(data);
  const auto path = dir / fmt::format("vault_bench_{}.bin", ::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  const double mib = static_cast<double>(size) / (1 << 20);

  // Each round: a durable copy, encrypt_file, decrypt_file; medians over the rounds (the disk
  // is shared, single rounds are noisy).
  std::vector<double> copy_s, enc_s, dec_s, mem_s;
  for (int r = 0; r < runs; ++r) {
    auto c0 = Clock::now();
    const bool copied = durable_copy(path);
    auto c1 = Clock::now();
    auto enc = encrypt_file(path, key);
    auto t1 = Clock::now();
    auto dec = decrypt_file(path, key);
    auto t2 = Clock::now();
    if (!copied || !enc || !dec || !*enc || !*dec) {
      std::filesystem::remove(path);
      std::fprintf(stderr, "file round trip failed: %s\n",
                   !copied ? "durable copy"
                           : (!enc   ? enc.error()
                              : !dec ? dec.error()
                                     : VaultError::other("no-op"))
                                 .to_string()
                                 .c_str());
      return 1;
    }
    copy_s.push_back(seconds(c1 - c0));
    enc_s.push_back(seconds(t1 - c1));
    dec_s.push_back(seconds(t2 - t1));
  }
  std::filesystem::remove(path);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  Aead aead(key);
  Bytes sealed;
  sealed.reserve(kVaultChunkSize + kTagSize);
  const Nonce base = random_nonce();
  for (int r = 0; r < runs; ++r) {
    auto m0 = Clock::now();
    std::uint64_t n = 0;
    for (std::size_t off = 0; off < size; off += kVaultChunkSize, ++n) {
      sealed.clear();
      const std::size_t len = std::min(kVaultChunkSize, size - off);
      if (!aead.seal(chunk_nonce(base, n), std::span(data.data() + off, len), sealed)) return 1;
    }
    mem_s.push_back(seconds(Clock::now() - m0));
  }

  const double enc_mbs = mib / median(enc_s), dec_mbs = mib / median(dec_s), mem_mbs = mib / median(mem_s);
  const double copy_mbs = mib / median(copy_s);
  fmt::print("size                 {:.0f} MiB (medians of {} rounds)\n", mib, runs);
  fmt::print("encrypt_file         {:.1f} MiB/s\n", enc_mbs);
  fmt::print("decrypt_file         {:.1f} MiB/s\n", dec_mbs);
  fmt::print("in-memory seal       {:.1f} MiB/s\n", mem_mbs);
  fmt::print("ratio encrypt/memory {:.2f}\n", enc_mbs / mem_mbs);
  fmt::print("ratio decrypt/memory {:.2f}\n", dec_mbs / mem_mbs);
  fmt::print("durable copy         {:.1f} MiB/s (no cipher; the disk's limit)\n", copy_mbs);
  fmt::print("ratio encrypt/copy   {:.2f}\n", enc_mbs / copy_mbs);
  fmt::print("ratio decrypt/copy   {:.2f}\n", dec_mbs / copy_mbs);

  std::vector<double> times;
  std::array<std::uint8_t, kVaultSaltSize> salt{};
  random_bytes(salt);
  for (int i = 0; i < derive_runs; ++i) {
    auto d0 = Clock::now();
    auto k = derive_vault_key(as_bytes("benchmark password"), salt);
    auto d1 = Clock::now();
    if (!k) return 1;
    times.push_back(seconds(d1 - d0) * 1000.0);
  }
  std::sort(times.begin(), times.end());
  fmt::print("derive_vault_key     {:.1f} ms (median of {})\n", times[times.size() / 2], times.size());
  return 0;
}
