#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "vistrel/engine/allocator.hpp"
#include "vistrel/engine/entry.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::engine {

int engine_main(int argc, char** argv, CommandDispatch dispatch) {
  // A write to a closed pipe or socket must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  configure_allocator();

  auto runtime = runtime::Runtime::create();
  if (!runtime) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 101;
  }
  std::vector<std::string> args(argv, argv + argc);
  auto result = (*runtime)->block_on(run_engine_cli(std::move(args), std::move(dispatch)));
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().to_string());
    return 1;
  }
  if (!*result) {
    fmt::print(stderr, "Error: {}\n", result->error().report());
    return 1;
  }
  return 0;
}

}  // namespace vistrel::engine
