#include "vistrel/testing/temp_dir.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace vistrel::testing {

TempDir::TempDir(std::string_view prefix, Env env) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
  if (env == Env::inside) {
    home_.emplace("HOME", path_.string());
    data_dir_.emplace("VISTREL_DATA_DIR", path_.string());
  }
}

TempDir::~TempDir() {
  // The variables come back first, so nothing reads a path that is going away.
  data_dir_.reset();
  home_.reset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vistrel::testing
