// Second process of the sync-file suite.
//   connection-sync-writer DIR churn PREFIX N   add PREFIX-0..N-1, clear the even ones
//   connection-sync-writer DIR forever PREFIX   add PREFIX-0, PREFIX-1, ... until killed
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vistrel/connections/sync_files.hpp"
#include "vistrel/runtime/runtime.hpp"

using namespace vistrel;

namespace {
boost::asio::awaitable<void> churn(std::string dir, std::string prefix, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string key = prefix + "-" + std::to_string(i);
    co_await connections::connection_tombstone_add(dir, key);
    if (i % 2 == 0) co_await connections::connection_tombstone_clear(dir, key);
  }
}
boost::asio::awaitable<void> forever(std::string dir, std::string prefix) {
  for (long i = 0;; ++i) co_await connections::connection_tombstone_add(dir, prefix + "-" + std::to_string(i));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: connection-sync-writer DIR churn|forever PREFIX [N]\n");
    return 2;
  }
  auto rt = runtime::Runtime::create();
  if (!rt) return 1;
  const std::string dir = argv[1], mode = argv[2], prefix = argv[3];
  if (mode == "churn" && argc == 5) return (*rt)->block_on(churn(dir, prefix, std::atoi(argv[4]))) ? 0 : 1;
  if (mode == "forever") return (*rt)->block_on(forever(dir, prefix)) ? 0 : 1;
  return 2;
}
