#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "vistrel/engine/entry.hpp"

namespace vistrel::engine {

struct StatusArgs {
  std::optional<std::string> data_dir;
  std::uint16_t port = 3030;
  bool json = false;
};

std::string human_size(std::uint64_t bytes);
EngineResult run_status(const StatusArgs& args);

}  // namespace vistrel::engine
