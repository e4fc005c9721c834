// The fake cloud as a program, for trying the archive by hand:
//   fake-cloud --port 4999 --dump /tmp/blobs
// then point the engine at it with VISTREL_SYNC_API_URL=http://127.0.0.1:4999/api/sync.
#include "vistrel/sync/testing/fake_cloud.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

int main(int argc, char** argv) {
  CLI::App app{"A stand-in for the cloud sync API and blob store, on 127.0.0.1"};
  std::uint16_t port = 4999;
  std::string dump;
  app.add_option("--port", port, "port to listen on (0: any free one)");
  app.add_option("--dump", dump, "folder that receives every completed blob (<id>.bin, <id>.json)");
  CLI11_PARSE(app, argc, argv);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's threads start, so only the wait below receives them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vistrel::sync::testing::FakeCloudOptions options;
  options.port = port;
  if (!dump.empty()) options.dump_dir = std::filesystem::path(dump);
  try {
    auto cloud = vistrel::sync::testing::FakeCloud::start(options);
    fmt::print("fake cloud listening: {}\n", cloud->api_url());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
  } catch (const std::exception& e) {
    fmt::print(stderr, "fake-cloud: {}\n", e.what());
    return 1;
  }
  return 0;
}
