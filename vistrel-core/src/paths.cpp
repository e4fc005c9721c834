#include "vistrel/core/paths.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace vistrel::core {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

std::filesystem::path home_dir_or_tmp() { return home_dir().value_or("/tmp"); }

std::filesystem::path default_data_dir() {
  if (const char* dir = std::getenv("VISTREL_DATA_DIR"); dir && *dir) return dir;
  return home_dir_or_tmp() / ".vistrel";
}

}  // namespace vistrel::core
