#include "vistrel/pellusk/decode/bioes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

namespace vistrel::pellusk {

namespace {

constexpr std::array<std::string_view, kSpanCategoryCount> kPlaceholders = {
    "[PERSON]", "[EMAIL]",  "[PHONE]",   "[ADDRESS]", "[URL]",  "[COMPANY]",
    "[REPO]",   "[HANDLE]", "[CHANNEL]", "[ID]",      "[DATE]", "[SECRET]"};

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr std::size_t kMaxCategorisedLabel = 4 * kSpanCategoryCount;  // 48

std::optional<SpanCategory> label_category(std::size_t l) {
  if (l == 0 || l > kMaxCategorisedLabel) return std::nullopt;
  return static_cast<SpanCategory>((l - 1) / 4);
}

TokenTag raw_tag(std::size_t l) {
  if (l == 0) return TokenTag::O;
  return static_cast<TokenTag>(((l - 1) % 4) + 1);
}

std::size_t argmax(std::span<const float> row) {
  std::size_t best = 0;
  for (std::size_t j = 1; j < row.size(); ++j)
    if (row[j] > row[best]) best = j;
  return best;
}

std::vector<std::uint8_t> argmax_path(std::span<const float> logits, std::size_t labels, std::size_t tokens) {
  std::vector<std::uint8_t> path(tokens);
  for (std::size_t t = 0; t < tokens; ++t)
    path[t] = static_cast<std::uint8_t>(argmax(logits.subspan(t * labels, labels)));
  return path;
}

bool allowed(std::size_t from, std::size_t to) {
  const TokenTag a = raw_tag(from), b = raw_tag(to);
  if (a == TokenTag::O || a == TokenTag::E || a == TokenTag::S)
    return b == TokenTag::O || b == TokenTag::B || b == TokenTag::S;
  // From B or I: only I or E of the same group.
  return (b == TokenTag::I || b == TokenTag::E) && (from - 1) / 4 == (to - 1) / 4;
}

}  // namespace

std::string_view placeholder(SpanCategory category) {
  const auto i = static_cast<std::size_t>(category);
  return i < kPlaceholders.size() ? kPlaceholders[i] : kPlaceholders.back();
}

TokenTag label_tag(std::size_t label) { return label_category(label) ? raw_tag(label) : TokenTag::O; }

std::vector<std::uint8_t> label_path(std::span<const float> logits, std::size_t labels, bool use_viterbi) {
  if (labels == 0 || labels > 256) return {};
  const std::size_t tokens = logits.size() / labels;
  if (tokens == 0) return {};
  if (!use_viterbi) return argmax_path(logits, labels, tokens);

  std::vector<float> trans(labels * labels);
  for (std::size_t i = 0; i < labels; ++i)
    for (std::size_t j = 0; j < labels; ++j) trans[i * labels + j] = allowed(i, j) ? 0.0f : kNegInf;

  std::vector<float> score(labels), next(labels);
  for (std::size_t l = 0; l < labels; ++l) {
    const TokenTag tag = raw_tag(l);
    const float start = (tag == TokenTag::I || tag == TokenTag::E) ? kNegInf : 0.0f;
    score[l] = logits[l] + start;
  }
  std::vector<std::uint8_t> back((tokens - 1) * labels, 0);
  for (std::size_t t = 1; t < tokens; ++t) {
    const float* row = logits.data() + t * labels;
    for (std::size_t j = 0; j < labels; ++j) {
      float best = kNegInf;
      std::size_t arg = 0;
      bool found = false;
      for (std::size_t i = 0; i < labels; ++i) {
        const float v = score[i] + trans[i * labels + j];
        if (!found ? v > kNegInf : v > best) {
          best = v;
          arg = i;
          found = true;
        }
      }
      next[j] = best + row[j];
      back[(t - 1) * labels + j] = static_cast<std::uint8_t>(arg);
    }
    score.swap(next);
  }
  std::optional<std::size_t> last;
  for (std::size_t l = 0; l < labels; ++l) {
    const TokenTag tag = raw_tag(l);
    const float end = (tag == TokenTag::B || tag == TokenTag::I) ? kNegInf : 0.0f;
    const float f = score[l] + end;
    if (!std::isfinite(f)) continue;
    if (!last || f > score[*last]) last = l;
  }
  if (!last) return argmax_path(logits, labels, tokens);
  std::vector<std::uint8_t> path(tokens);
  path[tokens - 1] = static_cast<std::uint8_t>(*last);
  for (std::size_t t = tokens - 1; t > 0; --t) path[t - 1] = back[(t - 1) * labels + path[t]];
  return path;
}

std::vector<EntitySpan> bioes_decode(std::span<const float> logits, std::size_t labels,
                                     std::span<const TokenOffset> offsets, bool use_viterbi) {
  const std::vector<std::uint8_t> path = label_path(logits, labels, use_viterbi);
  const std::size_t tokens = path.size();

  struct TokenSpan {
    std::size_t s, e;
    float score;
    SpanCategory category;
  };
  std::vector<TokenSpan> token_spans;
  // The open span, when `is_open`.
  struct Open {
    bool is_open = false;
    SpanCategory category = SpanCategory::Person;
    std::size_t s = 0;
    std::size_t n = 0;
    float sum = 0;
  } open;
  auto close = [&](std::size_t end) {
    if (open.is_open) token_spans.push_back({open.s, end, open.sum / static_cast<float>(open.n), open.category});
    open.is_open = false;
  };

  for (std::size_t m = 0; m < tokens; ++m) {
    const std::span<const float> row = logits.subspan(m * labels, labels);
    const std::size_t l = path[m];
    const float mx = *std::max_element(row.begin(), row.end());
    double denom = 0;
    for (float v : row) denom += std::exp(static_cast<double>(v) - mx);
    const float p = static_cast<float>(std::exp(static_cast<double>(row[l]) - mx) / denom);
    const std::optional<SpanCategory> c = label_category(l);
    const TokenTag tag = c ? raw_tag(l) : TokenTag::O;
    switch (tag) {
      case TokenTag::O:
        close(m);
        break;
      case TokenTag::B:
        close(m);
        open = Open{true, *c, m, 1, p};
        break;
      case TokenTag::I:
        if (open.is_open && open.category == *c) {
          ++open.n;
          open.sum += p;
        } else {
          close(m);
          open = Open{true, *c, m, 1, p};
        }
        break;
      case TokenTag::E:
        if (open.is_open && open.category == *c) {
          token_spans.push_back({open.s, m + 1, (open.sum + p) / static_cast<float>(open.n + 1), *c});
          open.is_open = false;
        } else {
          close(m);
          token_spans.push_back({m, m + 1, p, *c});
        }
        break;
      case TokenTag::S:
        close(m);
        token_spans.push_back({m, m + 1, p, *c});
        break;
    }
  }
  close(tokens);

  std::vector<EntitySpan> out;
  for (const TokenSpan& ts : token_spans) {
    if (ts.s >= offsets.size() || ts.e == 0) continue;
    const std::size_t last = std::min(ts.e - 1, offsets.size() - 1);
    const std::size_t start = offsets[ts.s].start, end = offsets[last].end;
    if (start < end) out.push_back(EntitySpan{start, end, ts.score, ts.category});
  }
  return out;
}

namespace {
bool boundary(std::string_view text, std::size_t pos) {
  if (pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}
bool ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

void snap_spans_to_char_boundaries(std::vector<EntitySpan>& spans, std::string_view text) {
  const std::size_t n = text.size();
  for (EntitySpan& s : spans) {
    std::size_t start = s.start;
    for (std::size_t steps = s.start; steps > 0 && !boundary(text, start); --steps) --start;
    s.start = start;
    std::size_t end = s.end;
    if (end > 0 && end < n)
      while (end < n && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    s.end = end;
  }
}

void trim_span_whitespace(std::vector<EntitySpan>& spans, std::string_view text) {
  std::vector<EntitySpan> kept;
  kept.reserve(spans.size());
  for (EntitySpan s : spans) {
    const std::size_t end_cap = std::min<std::uint64_t>(s.end, text.size());
    while (s.start < end_cap && ascii_ws(text[s.start])) ++s.start;
    if (s.start >= s.end) continue;
    while (s.end > s.start && s.end <= text.size() && ascii_ws(text[s.end - 1])) --s.end;
    kept.push_back(s);
  }
  spans = std::move(kept);
}

std::string render_redacted_text(std::string_view text, const std::vector<EntitySpan>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const EntitySpan& s : spans) {
    if (s.start < cursor || s.start >= s.end) continue;
    // Spans off the text or cutting a character would slice it apart: skip them.
    if (s.end > text.size() || !boundary(text, s.start) || !boundary(text, s.end)) continue;
    out.append(text.substr(cursor, s.start - cursor));
    out.append(placeholder(s.category));
    cursor = s.end;
  }
  out.append(text.substr(cursor));
  return out;
}

}  // namespace vistrel::pellusk
