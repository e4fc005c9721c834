#pragma once
// Help screens and usage lines, rendered from the command tree.
#include <string>
#include <string_view>
#include <vector>

#include "grammar.hpp"

namespace vistrel::engine::cli::detail {

// The parser's own `help` sub-command, listed last in every group.
const CmdSpec& help_command_spec();

// `path` runs from the root to the command shown. `long_mode` is `--help`, else `-h`.
std::string render_help(const std::vector<const CmdSpec*>& path, std::string_view bin, bool long_mode);

// "Usage: <bin> sync remote <COMMAND>"
std::string usage_line(const std::vector<const CmdSpec*>& path, std::string_view bin);

}  // namespace vistrel::engine::cli::detail
