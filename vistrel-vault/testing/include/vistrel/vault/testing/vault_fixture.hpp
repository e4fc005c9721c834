#pragma once
// What the vault suites share: a runtime to block on, a cheap key derivation, file helpers and
// a manifest of a folder's regular files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/vault/manager.hpp"

namespace vistrel::vault::testing {

namespace fs = std::filesystem;

class Rt {
 public:
  Rt(std::shared_ptr<runtime::Clock> clock = nullptr) {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    o.clock = std::move(clock);
    auto rt = runtime::Runtime::create(std::move(o));
    if (!rt) throw std::runtime_error(rt.error().to_string());
    rt_ = std::move(*rt);
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto r = rt_->block_on(std::move(aw));
    if (!r) throw std::runtime_error(r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  runtime::Runtime& rt() { return *rt_; }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
};

// 64 KiB, one pass: fast enough for tables of cases.
inline VaultOptions cheap_options(std::shared_ptr<runtime::Clock> clock = nullptr) {
  VaultOptions o;
  o.kdf.memory_kib = 64;
  o.kdf.iterations = 1;
  o.kdf.lanes = 1;
  o.clock = std::move(clock);
  return o;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline bool has_magic(const fs::path& p) { return read_text(p).starts_with(kVaultMagic); }

// Relative path -> content of every regular file below `dir` (links not followed).
inline std::map<std::string, std::string> manifest(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->symlink_status().type() == fs::file_type::regular) {
      out[fs::relative(it->path(), dir).string()] = read_text(it->path());
    }
  }
  return out;
}

}  // namespace vistrel::vault::testing
