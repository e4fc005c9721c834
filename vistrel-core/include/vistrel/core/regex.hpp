#pragma once
// The one PCRE2 wrapper of the tree.
//
// A compiled `Regex` is immutable and cheap to copy (shared code); any number of threads may
// match with it at once. Match data, match context and JIT stack are per thread, so the hot
// path takes no lock. Every match is bounded: hitting the match, depth, heap or JIT stack
// limit comes back as a `RegexError` (never as a silent "no match"), so a hostile pattern or
// text cannot hang a caller.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

// Bounds for one match call. 0 keeps PCRE2's built-in default for that bound.
struct MatchLimits {
  std::uint32_t match_limit = 10'000'000;  // backtracking steps (PCRE2's default)
  std::uint32_t depth_limit = 0;           // interpreter backtracking depth (ignored by JIT)
  std::uint32_t heap_limit_kib = 0;        // interpreter heap, in KiB (ignored by JIT)
};

struct RegexOptions {
  bool caseless = false;
  bool utf = true;                // pattern and subject are UTF-8
  bool multiline = false;         // ^ and $ at line breaks
  bool dotall = false;            // . matches a newline
  bool ucp = true;                // Unicode \d, \s, \w, \b (needs utf)
  bool match_invalid_utf = true;  // invalid UTF-8 in the subject never matches, never errors (needs utf)
  bool extended = false;          // ignore white space and # comments in the pattern
  bool anchored = false;          // match only at the start offset
  bool jit = true;                // JIT-compile when the platform allows it
  MatchLimits limits{};
};

enum class RegexErrorKind {
  compile,          // the pattern does not compile (offset = byte in the pattern)
  match_limit,      // match limit hit (offset = start offset of the search)
  depth_limit,      // depth limit hit
  heap_limit,       // heap limit hit
  jit_stack_limit,  // JIT stack exhausted
  bad_utf,          // invalid UTF-8 in the subject (only without match_invalid_utf)
  bad_offset,       // start offset past the end of the subject
  bad_replacement,  // replacement text refers to an unknown group or is malformed
  no_memory,
  internal,  // any other PCRE2 failure
};

std::string_view kind_name(RegexErrorKind kind);

struct RegexError {
  RegexErrorKind kind = RegexErrorKind::internal;
  std::size_t offset = 0;  // pattern offset for compile errors, subject offset otherwise
  int code = 0;            // PCRE2 error code
  std::string message;     // PCRE2's own message
  std::string context;     // what the caller was matching; empty from the wrapper

  // True for the four bounded-matching outcomes.
  bool is_limit() const noexcept;
  // "[<context>: ]<message>"
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

static_assert(runtime::ComponentError<RegexError>);

struct RegexGroup {
  std::size_t start = 0;
  std::size_t end = 0;
  bool matched = false;
  std::size_t size() const noexcept { return end - start; }
};

struct RegexMatch {
  // groups[0] is the whole match; groups[i] is capture group i (unset groups: matched = false).
  std::vector<RegexGroup> groups;

  std::size_t start() const noexcept { return groups.front().start; }
  std::size_t end() const noexcept { return groups.front().end; }
  // The text of group `i` in `subject` (empty when unset or out of range).
  std::string_view str(std::string_view subject, std::size_t i = 0) const noexcept;
};

class Regex {
 public:
  static std::expected<Regex, RegexError> compile(std::string_view pattern, RegexOptions options = {});

  // Whether JIT could be used on this process at all.
  static bool jit_available() noexcept;
  // `text` with every PCRE2 metacharacter escaped, for building patterns from literals.
  static std::string escape(std::string_view text);

  // Any match at or after `start`.
  std::expected<bool, RegexError> is_match(std::string_view text, std::size_t start = 0) const;
  std::expected<bool, RegexError> is_match(std::string_view text, std::size_t start, const MatchLimits& limits) const;
  // The first match at or after `start`; nullopt when there is none.
  std::expected<std::optional<RegexMatch>, RegexError> find(std::string_view text, std::size_t start = 0) const;
  // Same, with bounds other than the compiled ones for this call.
  std::expected<std::optional<RegexMatch>, RegexError> find(std::string_view text, std::size_t start,
                                                            const MatchLimits& limits) const;
  // Every non-overlapping match (an empty match advances by one character).
  std::expected<std::vector<RegexMatch>, RegexError> find_all(std::string_view text) const;
  // Every match replaced. `replacement` uses $1, ${2}, ${name} and $$ for a literal "$".
  std::expected<std::string, RegexError> replace_all(std::string_view text, std::string_view replacement) const;

  const std::string& pattern() const noexcept;
  const RegexOptions& options() const noexcept;
  std::size_t capture_count() const noexcept;
  // Index of a named group, or nullopt.
  std::optional<std::size_t> group_index(std::string_view name) const;
  // Whether this expression runs JIT-compiled; when not, `jit_error()` says why (empty when
  // JIT was not asked for).
  bool jit() const noexcept;
  const std::string& jit_error() const noexcept;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vistrel::core
