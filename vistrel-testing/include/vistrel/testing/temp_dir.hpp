#pragma once
// A fresh folder under the system temp dir, removed with everything in it at the end.
// By default HOME and VISTREL_DATA_DIR point into it while it lives, so that code which finds its
// files through them never touches the real ones; both come back afterwards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/testing/scoped_env.hpp"

namespace vistrel::testing {

class TempDir {
 public:
  enum class Env { inside, untouched };

  // The folder is `<temp>/<prefix>-XXXXXX`; throws std::runtime_error when it cannot be made.
  explicit TempDir(std::string_view prefix = "vistrel-test", Env env = Env::inside);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> data_dir_;
};

}  // namespace vistrel::testing
