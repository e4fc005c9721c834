#include "vistrel/pipes/pipe_name.hpp"

namespace vistrel::pipes {

bool is_valid_pipe_name(std::string_view name) noexcept {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace vistrel::pipes
