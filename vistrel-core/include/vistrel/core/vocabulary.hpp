#pragma once
// One custom vocabulary entry: engines use the words as a prompt or key terms, and every
// entry with a replacement rewrites transcripts.
#include <optional>
#include <string>

namespace vistrel::core {

struct VocabEntry {
  std::string word;
  std::optional<std::string> replace_with;
  friend bool operator==(const VocabEntry&, const VocabEntry&) = default;
};

}  // namespace vistrel::core
