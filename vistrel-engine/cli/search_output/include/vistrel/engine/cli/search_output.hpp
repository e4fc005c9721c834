#pragma once
// Search results as the command line prints them: a header line and the indented text per
// result, or "no results". Stored text is untrusted: line breaks become spaces, and control
// characters other than tab (C0, DEL, C1) and invalid UTF-8 are printed as U+FFFD, so nothing
// recorded can move the cursor or reprogram the terminal.
#include <span>
#include <string>
#include <string_view>

#include "vistrel/engine/api/records.hpp"

namespace vistrel::engine::cli {

// The text of one field as printed.
std::string terminal_safe_text(std::string_view text);

// What print_search_results writes.
std::string format_search_results(std::span<const api::ContentItem> items);

// Writes the list to standard output.
void print_search_results(std::span<const api::ContentItem> items);

}  // namespace vistrel::engine::cli
