#pragma once
#include <string_view>

namespace vistrel::pipes {

// A pipe's name is one folder under the pipes folder: every operation checks it before it
// touches a file, so a name from a route, the store or sync cannot reach outside that folder.
bool is_valid_pipe_name(std::string_view name) noexcept;

}  // namespace vistrel::pipes
