#include "status_command.hpp"

#include <filesystem>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/core/paths.hpp"

#include "status_counts.hpp"

namespace vistrel::engine {
namespace fs = std::filesystem;

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

namespace {

// A running engine is whatever accepts a TCP connection on the port.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::uint64_t tree_size(const fs::path& root) {
  std::error_code ec;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return 0;
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

}  // namespace

EngineResult run_status(const StatusArgs& args) {
  const fs::path dir = args.data_dir ? fs::path(*args.data_dir) : core::default_data_dir();
  const bool running = port_accepts(args.port);
  const StatusCounts counts = read_status_counts(dir / "db.sqlite");
  const std::uint64_t size = tree_size(dir / "data");

  if (args.json) {
    nlohmann::json j = {
        {"audio_transcriptions", counts.audio_transcriptions},
        {"data_dir", dir.string()},
        {"data_size", human_size(size)},
        {"data_size_bytes", size},
        {"frames", counts.frames},
        {"last_capture", counts.last_capture},
        {"port", args.port},
        {"running", running},
    };
    fmt::print("{}\n", j.dump(2));
    return {};
  }
  fmt::print("vistrel: {} {} (port {})\n", running ? "●" : "○", running ? "running" : "not running", args.port);
  fmt::print("frames:       {}\n", counts.frames);
  fmt::print("audio:        {}\n", counts.audio_transcriptions);
  fmt::print("last capture: {}\n", counts.last_capture);
  fmt::print("data size:    {}\n", human_size(size));
  fmt::print("data dir:     {}\n", dir.string());
  return {};
}

}  // namespace vistrel::engine
