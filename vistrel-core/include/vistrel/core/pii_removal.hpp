#pragma once
// Capture-time PII pass: a fixed table of 45 (expression, label) pairs applied to captured text
// before it is stored or served. Each match becomes "[" + label + "]"; a value after a
// password keyword becomes "[PASSWORD]" while the keyword and separator stay.
//
// Order of work for one text:
//   1. the set (a literal prefilter per entry, then one bounded search) decides once, on the
//      input, which entries match;
//   2. when any does, every password context in the text loses its value;
//   3. each matching entry in table order (PASSWORD_CONTEXT excluded) replaces its matches in
//      the text as rewritten so far.
// Every search is bounded. A search that hits a bound fails closed: the text from that
// search's start offset to the end becomes the entry's placeholder, and in the set it counts
// as a match.
//
// Everything here is thread-safe and needs no set-up; tables are built on first use.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/regex.hpp"

namespace vistrel::core::pii_removal {

inline constexpr std::size_t kPiiPatternCount = 45;
inline constexpr std::string_view kPasswordPlaceholder = "[PASSWORD]";

struct PiiPattern {
  std::size_t number = 0;        // 1-based table position
  std::string_view label;        // e.g. "CREDIT_CARD"
  std::string_view placeholder;  // "[" + label + "]"
  std::string_view expression;   // the source as compiled
  std::string_view reference;    // the original wording this entry was written from, when
                                 // `expression` is a rewrite of it; else equal to `expression`
  Regex regex;

  // Whether the expression matches anywhere in `text`; a bound hit counts as a match.
  bool matches(std::string_view text) const;
};

// The 45 entries in table order. Entry 36 (ANTHROPIC_KEY, "sk-ant-...") never changes text in
// the pass: entry 35 (OPENAI_KEY) matches everything it matches and runs first.
std::span<const PiiPattern> pii_regex_table();

using PiiMatchBits = std::bitset<kPiiPatternCount>;

// Which entries match anywhere in a text (bit i = table entry i, 0-based).
class PiiRegexSet {
 public:
  PiiMatchBits matches(std::string_view text) const;
};
const PiiRegexSet& pii_regex_set();

// "(?i)((?:master\s+)?(?:password|...)[\s]*[:=][\s]*)(\S+)": group 1 keyword and separator,
// group 2 the value.
const Regex& password_context_regex();

// The pass. Never fails; invalid UTF-8 and NUL bytes outside matches are kept as they are.
std::string remove_passwords(std::string_view text);

// One replacement in the result of `redact_with_spans`.
struct PiiSpan {
  std::size_t start = 0;  // input byte range the placeholder stands for
  std::size_t end = 0;
  std::size_t out_start = 0;  // where the placeholder sits in the redacted text
  std::size_t pattern = 0;    // 0-based table index (PASSWORD_CONTEXT for "[PASSWORD]")
  std::string_view placeholder;
};

struct PiiRedaction {
  std::string text;            // identical to remove_passwords(input)
  std::vector<PiiSpan> spans;  // ascending, disjoint; ranges mapped back through earlier replacements
};

PiiRedaction redact_with_spans(std::string_view text);

// Number of searches that hit a bound and failed closed since the process started.
std::uint64_t pii_pass_limit_hits();

// The match limit every PII search runs with (0 restores the default of 10,000,000).
void set_match_limit(std::uint32_t limit);
std::uint32_t match_limit();

}  // namespace vistrel::core::pii_removal
