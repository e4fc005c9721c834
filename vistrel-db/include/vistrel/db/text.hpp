#pragma once
// Text helpers of the database: word splitting, full-text match expressions (the only way
// outside text becomes an FTS5 MATCH operand, always bound, never spliced), identifier
// expansion, near-duplicate test, and SQL list fragments.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vistrel::db {

// The Unicode White_Space code points.
bool is_unicode_white_space(char32_t c);
// Words separated by runs of white space, as slices of `text`.
std::vector<std::string_view> split_words(std::string_view text);
// `text` without white space at both ends.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing in the root locale (a character may become several).
std::string lowercase_full(std::string_view text);
// Number of code points (a byte that starts no valid sequence counts as one).
std::size_t utf8_char_count(std::string_view text);
// The code points start .. start+count-1 of `text` (fewer when it is shorter).
std::string take_chars(std::string_view text, std::size_t start, std::size_t count);

// fooBar -> "fooBar"*, "foo"*, "Bar"* (prefix phrases; one-byte parts dropped).
std::vector<std::string> expand_search_token(std::string_view word);
// Every word's expansion, joined with " OR " (in parentheses when more than one); "" for blank.
std::string build_expanded_fts_query(std::string_view text);
// Each word quoted ("a" "b": all must occur), without backslashes, double quotes and NULs; ""
// when no word is left. "" means: leave out MATCH (FTS5 refuses an empty expression).
std::string build_fts_match_query(std::string_view text);
// column:"a" column:"b"; "" when no word is left.
std::string build_column_fts_query(std::string_view column, std::string_view text);

// True when SQLite's LIKE takes '%' text '%' as a pattern (it refuses patterns over 50,000 bytes
// as "too complex"); a longer substring filter is treated as matching nothing.
bool fits_like_substring(std::string_view text);

// Lower-cased words with every character that is not alphabetic, numeric or white space removed.
std::vector<std::string> normalize_words(std::string_view text);
// True when the two texts are near duplicates (word overlap or containment >= 0.85).
bool texts_are_similar(std::string_view a, std::string_view b);

// One "?" per value; join with "," for an IN (...) list.
std::vector<std::string_view> sql_placeholder_list(std::span<const std::int64_t> ids);
std::vector<std::string> sql_placeholder_list(std::span<const std::pair<std::int64_t, std::uint32_t>> pairs);
// "WHEN <id> THEN <value>" per pair; join with " " inside CASE id ... END.
std::vector<std::string> sql_when_then_list(std::span<const std::pair<std::int64_t, std::uint32_t>> pairs);

std::string join_texts(std::span<const std::string> parts, std::string_view sep);
std::string join_texts(std::span<const std::string_view> parts, std::string_view sep);

}  // namespace vistrel::db
