#pragma once
// From per-token label scores to byte spans of a text, and the redacted text.
//
// Label layout for C categories: 0 is O; 4c + 1 + t is tag B, I, E, S (t = 0..3) of category c.
// Steps, in this order: bioes_decode, snap_spans_to_char_boundaries, trim_span_whitespace,
// render_redacted_text. Plain float lists only; no tensors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::pellusk {

enum class SpanCategory : std::uint8_t {
  Person = 0,
  Email,
  Phone,
  Address,
  Url,
  Company,
  Repo,
  Handle,
  Channel,
  Id,
  Date,
  Secret,
};
inline constexpr std::size_t kSpanCategoryCount = 12;
std::string_view placeholder(SpanCategory category);

enum class TokenTag : std::uint8_t { O, B, I, E, S };
// Tag and category of a label (labels above 48 read as O).
TokenTag label_tag(std::size_t label);

struct TokenOffset {
  std::size_t start = 0;
  std::size_t end = 0;
};

struct EntitySpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float score = 0;  // mean probability of its tokens' labels
  SpanCategory category = SpanCategory::Person;
  friend bool operator==(const EntitySpan&, const EntitySpan&) = default;
};

// `logits` holds T rows of `labels` floats, token-major. Rows of unequal length cannot be
// expressed; `labels` must be at least 1 and at most 256.
std::vector<EntitySpan> bioes_decode(std::span<const float> logits, std::size_t labels,
                                     std::span<const TokenOffset> offsets, bool use_viterbi);
// The label path alone (Viterbi or argmax), for tests and diagnostics.
std::vector<std::uint8_t> label_path(std::span<const float> logits, std::size_t labels, bool use_viterbi);

void snap_spans_to_char_boundaries(std::vector<EntitySpan>& spans, std::string_view text);
void trim_span_whitespace(std::vector<EntitySpan>& spans, std::string_view text);
std::string render_redacted_text(std::string_view text, const std::vector<EntitySpan>& spans);

}  // namespace vistrel::pellusk
