// vault-tool status|lock|unlock DIR: drives the vault of a data folder without the engine (the
// engine must not run on it). The password comes on standard input; status prints the state,
// the last error and one line per covered file.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vistrel/files/file_ops.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/vault/manager.hpp"

namespace vv = vistrel::vault;

namespace {

// VISTREL_VAULT_TOOL_KILL_AT=<n>: SIGKILLs the tool just before its n-th rename (a file's
// temp output complete, its source not yet replaced), for the interruption tests.
class KillAtRename : public vistrel::files::ForwardingFileOps {
 public:
  explicit KillAtRename(long n) : n_(n) {}
  int rename(const char* from, const char* to) override {
    if (++seen_ == n_) std::raise(SIGKILL);
    return ForwardingFileOps::rename(from, to);
  }

 private:
  long n_;
  long seen_ = 0;
};

boost::asio::awaitable<int> run(std::string command, std::string dir) {
  auto vault = vv::VaultManager::create(dir);
  if (command == "status") {
    fmt::print("state {}\n", vv::vault_state_name(vault->status()));
    if (auto e = vault->last_error()) fmt::print("last_error {}\n", *e);
    for (const auto& f : vv::list_covered_files(dir)) {
      auto v = vv::is_vault_file(f);
      fmt::print("{} {}\n", !v ? "unreadable" : (*v ? "encrypted" : "plain"), f.string());
    }
    co_return 0;
  }
  std::string password;
  std::getline(std::cin, password);
  std::optional<vv::VaultError> failed;
  if (command == "lock") {
    auto r = co_await vault->lock(password);
    if (!r) failed = r.error();
  } else {
    auto r = co_await vault->unlock(password);
    if (!r) failed = r.error();
  }
  if (failed) {
    fmt::print(stderr, "{}\n", failed->to_string());
    co_return 1;
  }
  co_await vault->wait_idle();
  fmt::print("state {}\n", vv::vault_state_name(vault->status()));
  if (auto e = vault->last_error()) {
    fmt::print(stderr, "{}\n", *e);
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "status" && command != "lock" && command != "unlock") {
    fmt::print(stderr, "usage: vault-tool status|lock|unlock DIR (password on stdin)\n");
    return 2;
  }
  std::optional<KillAtRename> killer;
  std::optional<vistrel::files::ScopedFileOps> scope;
  if (const char* at = std::getenv("VISTREL_VAULT_TOOL_KILL_AT"); at && *at) {
    killer.emplace(std::strtol(at, nullptr, 10));
    scope.emplace(*killer);
  }
  auto rt = vistrel::runtime::Runtime::create({});
  if (!rt) {
    fmt::print(stderr, "{}\n", rt.error().to_string());
    return 1;
  }
  auto r = (*rt)->block_on(run(command, argv[2]));
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    return 1;
  }
  return *r;
}
