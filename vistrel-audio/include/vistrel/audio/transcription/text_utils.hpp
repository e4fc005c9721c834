#pragma once
// Words that a transcript repeats from the end of the same device's previous one.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel::audio {

// The text split at Unicode white space (runs count once, no empty words).
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Lower-cased (full Unicode mapping) with the 32 ASCII punctuation characters removed.
std::string normalize_transcript_word(std::string_view word);

// Consecutive segments of a device meet without overlapping, so a repeat can only straddle the
// boundary: the run is the longest k >= 1 where the last k normalised words of `previous` equal
// the first k of `current`. Nothing when there is no such run; otherwise (the words of `previous`
// before the run, the words of `current` after it), each re-joined with single spaces.
// Punctuation-only tokens hold no word and never shift a cut.
std::optional<std::pair<std::string, std::string>> trim_transcript_overlap(std::string_view previous,
                                                                           std::string_view current);

}  // namespace vistrel::audio
