#include "vistrel/sync/machine_id.hpp"

#include <climits>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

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

std::expected<std::string, SyncError> load_or_create_machine_id() {
  return load_or_create_machine_id(core::default_data_dir());
}

std::expected<std::string, SyncError> load_or_create_machine_id(const std::filesystem::path& data_dir) {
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
  auto failed = [&](std::string why) {
    return std::unexpected(SyncError::make(
        SyncErrorKind::Io, fmt::format("failed to store machine id in {}: {}", data_dir.string(), why)));
  };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return failed(ec.message());
  if (auto e = core::write_file_atomic(path, id)) return failed(e->to_string());
  return id;
}

std::string device_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Unknown";
  return core::utf8_lossy(buf);
}

}  // namespace vistrel::sync
