#pragma once
// The pattern stage of text redaction: a fixed table of 202 detectors (expression, context
// keywords, sub-type, validator, category), the index built over it, and the stage itself.
//
// The index works the capture pass's way: keyword-free rows are decided by a literal prefilter
// and one bounded search each; keyword rows by one Aho-Corasick pass over the text folded to
// ASCII lower case. Only rows that can apply run their own expression. Every search is bounded;
// a search that hits its bound fails closed (the rest of the text becomes that row's finding).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/regex.hpp"
#include "vistrel/redact/redaction.hpp"
#include "vistrel/redact/validators.hpp"

namespace vistrel::redact {

inline constexpr std::size_t kDetectorCount = 202;

struct Detector {
  std::size_t id = 0;
  core::Regex regex;
  std::string_view pattern;                // the expression as compiled
  std::string_view reference;              // the wording it was written from, when `pattern` is a rewrite of it
  std::vector<std::string_view> keywords;  // lower case; empty: not keyword-gated
  std::optional<std::string_view> subtype;
  std::string_view validator_name;  // empty: none
  Validator validator = nullptr;
  RedactionCategory category = RedactionCategory::Id;
  // Literal prefilter: one of `any_of` occurs (none listed: no test) and, with `needs_digit`
  // (the pattern cannot match without a digit), an ASCII digit or a non-ASCII byte occurs (\d is
  // Unicode).
  std::vector<std::string_view> any_of;
  bool needs_digit = false;
};

// An overlapping multi-keyword matcher (standard semantics: every occurrence of every keyword).
class AhoCorasick {
 public:
  explicit AhoCorasick(const std::vector<std::string_view>& keywords);
  // Sets hit[k] for every keyword k that occurs in `text`.
  void mark(std::string_view text, std::vector<bool>& hit) const;
  // Every occurrence as (keyword, end offset), in order of their ends.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;
  std::size_t size() const { return keyword_count_; }

 private:
  std::size_t keyword_count_ = 0;
  std::vector<std::uint32_t> next_;              // state * 256 + byte -> state
  std::vector<std::vector<std::uint32_t>> out_;  // keywords ending in a state (through suffix links)
};

struct DetectorSet {
  std::vector<std::size_t> regex_detector_ids;        // rows without keywords, table order
  std::vector<std::size_t> keyword_detector_ids;      // rows with keywords, table order
  std::vector<std::vector<std::size_t>> keyword_ids;  // per keyword row, its keyword indexes
  std::vector<std::string_view> distinct_keywords;    // index = keyword number
  std::unique_ptr<AhoCorasick> keyword_matcher;
  std::size_t keyword_count = 0;
};

std::span<const Detector> detectors();
const DetectorSet& detector_set();

// The stage: spans of every category, ascending, not overlapping; never fails.
RedactionOutput regex_redact(std::string_view text);

// One row alone over a text: its matches that pass its validator and keyword window, whatever
// other rows would claim.
std::vector<RedactionSpan> detector_matches(std::size_t id, std::string_view text);

// The form a row's pattern is compiled in: the same matches, found faster.
std::string compiled_form(std::string_view pattern);

// Whether `keyword` occurs in `window` with no ASCII letter or digit right before or after it.
bool contains_whole_word(std::string_view window, std::string_view keyword);

// Searches that hit their bound and failed closed since the process started.
std::uint64_t regex_stage_limit_hits();
// The match limit of every stage search (0 restores the default, 10,000,000).
void set_regex_stage_match_limit(std::uint32_t limit);

}  // namespace vistrel::redact
