// vault_crypto_bench [--size 256M] [--dir /tmp] [--derive-runs 5]
// Prints encrypt_file / decrypt_file throughput, in-memory ChaCha20-Poly1305 over the same
// bytes in 64 KiB chunks, their ratio (file / memory, expected >= 0.5) and the median
// derive_vault_key time.
#include "vistrel/vault/crypto.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace vistrel::vault;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t parse_size(const std::string& s) {
  std::size_t mult = 1;
  std::string digits = s;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': mult = 1ull << 10; digits.pop_back(); break;
      case 'M': case 'm': mult = 1ull << 20; digits.pop_back(); break;
      case 'G': case 'g': mult = 1ull << 30; digits.pop_back(); break;
      default: break;
    }
  }
  return std::stoull(digits) * mult;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = 256ull << 20;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  int derive_runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size") size = parse_size(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--derive-runs") derive_runs = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: %s [--size 256M] [--dir DIR] [--derive-runs N]\n", argv[0]);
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

  auto t0 = Clock::now();
  auto enc = encrypt_file(path, key);
  auto t1 = Clock::now();
  auto dec = decrypt_file(path, key);
  auto t2 = Clock::now();
  std::filesystem::remove(path);
  if (!enc || !dec) {
    std::fprintf(stderr, "file round trip failed: %s\n", (!enc ? enc.error() : dec.error()).to_string().c_str());
    return 1;
  }

  Aead aead(key);
  Bytes sealed;
  sealed.reserve(kVaultChunkSize + kTagSize);
  const Nonce base = random_nonce();
  auto m0 = Clock::now();
  std::uint64_t n = 0;
  for (std::size_t off = 0; off < size; off += kVaultChunkSize, ++n) {
    sealed.clear();
    const std::size_t len = std::min(kVaultChunkSize, size - off);
    if (!aead.seal(chunk_nonce(base, n), std::span(data.data() + off, len), sealed)) return 1;
  }
  auto m1 = Clock::now();

  const double enc_mbs = mib / seconds(t1 - t0), dec_mbs = mib / seconds(t2 - t1), mem_mbs = mib / seconds(m1 - m0);
  fmt::print("size                 {:.0f} MiB\n", mib);
  fmt::print("encrypt_file         {:.1f} MiB/s\n", enc_mbs);
  fmt::print("decrypt_file         {:.1f} MiB/s\n", dec_mbs);
  fmt::print("in-memory seal       {:.1f} MiB/s\n", mem_mbs);
  fmt::print("ratio encrypt/memory {:.2f}\n", enc_mbs / mem_mbs);
  fmt::print("ratio decrypt/memory {:.2f}\n", dec_mbs / mem_mbs);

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
