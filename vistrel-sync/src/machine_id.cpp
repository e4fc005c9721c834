#include "vistrel/sync/machine_id.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/uuid.hpp"

namespace vistrel::sync {
namespace {

std::string trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string load_or_create_machine_id() { return load_or_create_machine_id(core::default_data_dir()); }

std::string load_or_create_machine_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "machine_id";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      const std::string raw = text.str();
      if (core::is_valid_utf8(raw)) {
        auto id = trim(raw);
        if (!id.empty()) return id;
      }
    }
  }
  auto id = core::random_uuid_v4();
  // A folder we cannot write gives a fresh id on every call; nothing better can be done there.
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  (void)core::write_file_atomic(path, id);
  return id;
}

}  // namespace vistrel::sync
