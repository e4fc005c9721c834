#include "vistrel/redact/detectors.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <unordered_map>

#include "vistrel/runtime/log.hpp"

namespace vistrel::redact {

namespace {

constexpr std::string_view kTarget = "vistrel_redact::regex";
constexpr std::uint32_t kDefaultMatchLimit = 10'000'000;
constexpr std::size_t kKeywordWindow = 48;

using C = RedactionCategory;

struct RowSource {
  std::string_view pattern;
  std::string_view reference;
  std::string_view keywords;
  std::string_view subtype;
  std::string_view validator;
  RedactionCategory category;
  std::string_view any_of;
  bool needs_digit;
};

const RowSource kRows[] = {
#include "detector_rows.inc"
};
static_assert(std::size(kRows) == kDetectorCount);

constexpr core::RegexOptions kOptions{.utf = true, .ucp = true, .match_invalid_utf = true, .jit = true};

std::atomic<std::uint32_t> g_match_limit{kDefaultMatchLimit};
std::atomic<std::uint64_t> g_limit_hits{0};
std::array<std::atomic<std::int64_t>, kDetectorCount> g_last_warn{};

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const std::size_t bar = s.find('|');
    out.push_back(s.substr(0, bar));
    if (bar == std::string_view::npos) break;
    s.remove_prefix(bar + 1);
  }
  return out;
}

[[noreturn]] void build_defect(std::string_view what, std::size_t row, std::string_view detail) {
  log::error(kTarget, "{}: row {}: {}", what, row, detail);
  std::abort();
}

}  // namespace

std::string compiled_form(std::string_view pattern) {
  // "\d" is an ASCII digit or a non-ASCII character: a class test PCRE2 can start from, in place
  // of the Unicode "\b" and "\d" checks at every position. It changes no match.
  if (pattern.starts_with(R"(\b\d)")) return std::string(R"((?=[^\x00-\x2f\x3a-\x7f]))") + std::string(pattern);
  return std::string(pattern);
}

namespace {

std::vector<Detector> build_detector_table() {
  std::vector<Detector> table;
  table.reserve(kDetectorCount);
  for (std::size_t id = 0; id < kDetectorCount; ++id) {
    const RowSource& r = kRows[id];
    auto re = core::Regex::compile(compiled_form(r.pattern), kOptions);
    if (!re) build_defect("regex pattern compiles", id, re.error().message);
    Detector d{.id = id, .regex = std::move(*re), .pattern = r.pattern};
    d.reference = r.reference.empty() ? r.pattern : r.reference;
    d.keywords = split(r.keywords);
    if (!r.subtype.empty()) d.subtype = r.subtype;
    d.validator_name = r.validator;
    if (!r.validator.empty()) {
      d.validator = validator_named(r.validator);
      if (!d.validator) build_defect("regex pattern compiles", id, "unknown validator");
    }
    d.category = r.category;
    d.any_of = split(r.any_of);
    d.needs_digit = r.needs_digit;
    table.push_back(std::move(d));
  }
  return table;
}

void note_limit_hit(const Detector& d, std::size_t offset, std::size_t length) {
  g_limit_hits.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = g_last_warn[d.id].load(std::memory_order_relaxed);
  constexpr std::int64_t kMinute = 60'000'000'000;
  if (last != 0 && now - last < kMinute) return;
  if (!g_last_warn[d.id].compare_exchange_strong(last, now == 0 ? 1 : now)) return;
  log::warn(kTarget,
            "redaction regex stage: row {} ({}) hit its match limit at byte {} of {}; the rest of the text is "
            "treated as a finding",
            d.id, d.subtype.value_or("generic"), offset, length);
}

core::MatchLimits limits() { return core::MatchLimits{.match_limit = g_match_limit.load(std::memory_order_relaxed)}; }

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void fold_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// What one text offers the prefilters, gathered in one scan.
struct Profile {
  bool ascii_digit = false;
  bool non_ascii = false;
  explicit Profile(std::string_view t) {
    for (unsigned char c : t) {
      ascii_digit = ascii_digit || (c >= '0' && c <= '9');
      non_ascii = non_ascii || c >= 0x80;
      if (ascii_digit && non_ascii) break;
    }
  }
};

bool may_match(const Detector& d, std::string_view text, const Profile& p) {
  if (d.needs_digit && !p.ascii_digit && !p.non_ascii) return false;
  if (d.any_of.empty()) return true;
  for (std::string_view lit : d.any_of)
    if (text.find(lit) != std::string_view::npos) return true;
  return false;
}

// One row's search from `from`: a match, none, or a failure (treated as a bound hit).
struct Found {
  bool failed = false;
  std::optional<core::RegexMatch> match;
};

Found search(const Detector& d, std::string_view text, std::size_t from) {
  auto r = d.regex.find(text, from, limits());
  if (!r) return Found{true, std::nullopt};
  return Found{false, std::move(*r)};
}

// The keyword window before [s, e) and after it, each widened outward to a character boundary
// (at most three bytes: a character is at most four).
bool keyword_near(const Detector& d, std::string_view text, std::size_t s, std::size_t e) {
  std::size_t ls = s > kKeywordWindow ? s - kKeywordWindow : 0;
  for (int k = 0; k < 3 && ls > 0 && continuation(static_cast<unsigned char>(text[ls])); ++k) --ls;
  std::size_t re = std::min(text.size(), e + kKeywordWindow);
  for (int k = 0; k < 3 && re < text.size() && continuation(static_cast<unsigned char>(text[re])); ++k) ++re;
  std::string left(text.substr(ls, s - ls)), right(text.substr(e, re - e));
  fold_ascii(left);
  fold_ascii(right);
  for (std::string_view kw : d.keywords)
    if (contains_whole_word(left, kw) || contains_whole_word(right, kw)) return true;
  return false;
}

// Accepted spans keyed by start; they never overlap one another.
class Accepted {
 public:
  bool overlaps(std::size_t s, std::size_t e) const {
    auto it = spans_.lower_bound(e);  // first span starting at or after e cannot overlap
    if (it == spans_.begin()) return false;
    --it;
    return it->second.end > s;
  }
  void add(RedactionSpan span) { spans_.emplace(static_cast<std::size_t>(span.start), std::move(span)); }
  // Makes room for a fail-closed span from `from` to the end: drops what starts at or after it.
  std::size_t clear_from(std::size_t from) {
    auto it = spans_.lower_bound(from);
    spans_.erase(it, spans_.end());
    if (spans_.empty()) return from;
    const auto& last = std::prev(spans_.end())->second;
    return std::max<std::size_t>(from, last.end);
  }
  std::vector<RedactionSpan> take() {
    std::vector<RedactionSpan> out;
    out.reserve(spans_.size());
    for (auto& [_, s] : spans_) out.push_back(std::move(s));
    return out;
  }

 private:
  std::map<std::size_t, RedactionSpan> spans_;
};

RedactionSpan make_span(const Detector& d, std::string_view text, std::size_t s, std::size_t e) {
  RedactionSpan span;
  span.start = s;
  span.end = e;
  span.category = d.category;
  if (d.subtype) span.subtype = std::string(*d.subtype);
  if (is_char_boundary(text, s) && is_char_boundary(text, e)) span.text = std::string(text.substr(s, e - s));
  return span;
}

// Every match of a row's pattern, left to right and not overlapping, and where a search failed.
struct RawMatches {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::optional<std::size_t> failed_at;
};

RawMatches raw_matches(const Detector& d, std::string_view text, std::optional<Found> first) {
  RawMatches out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    Found f = first ? std::move(*first) : search(d, text, pos);
    first.reset();
    if (f.failed) {
      out.failed_at = pos;
      break;
    }
    if (!f.match) break;
    const std::size_t s = f.match->start(), e = f.match->end();
    if (e == s) {  // no row matches empty, but never loop on one
      pos = e + 1;
      while (pos < text.size() && continuation(static_cast<unsigned char>(text[pos]))) ++pos;
      continue;
    }
    out.matches.emplace_back(s, e);
    pos = e;
  }
  return out;
}

}  // namespace

AhoCorasick::AhoCorasick(const std::vector<std::string_view>& keywords) : keyword_count_(keywords.size()) {
  // Trie with goto links, then breadth-first failure links folded into a full transition table.
  std::vector<std::array<std::int32_t, 256>> go(1);
  go[0].fill(-1);
  out_.assign(1, {});
  for (std::uint32_t k = 0; k < keywords.size(); ++k) {
    if (keywords[k].empty()) continue;
    std::size_t s = 0;
    for (unsigned char c : keywords[k]) {
      if (go[s][c] < 0) {
        go[s][c] = static_cast<std::int32_t>(go.size());
        go.emplace_back().fill(-1);
        out_.emplace_back();
      }
      s = static_cast<std::size_t>(go[s][c]);
    }
    out_[s].push_back(k);
  }
  std::vector<std::uint32_t> fail(go.size(), 0);
  next_.assign(go.size() * 256, 0);
  std::deque<std::size_t> queue;
  for (int c = 0; c < 256; ++c) {
    const std::int32_t t = go[0][static_cast<std::size_t>(c)];
    next_[static_cast<std::size_t>(c)] = t < 0 ? 0 : static_cast<std::uint32_t>(t);
    if (t > 0) queue.push_back(static_cast<std::size_t>(t));
  }
  while (!queue.empty()) {
    const std::size_t s = queue.front();
    queue.pop_front();
    const auto& f_out = out_[fail[s]];
    out_[s].insert(out_[s].end(), f_out.begin(), f_out.end());
    for (int c = 0; c < 256; ++c) {
      const auto uc = static_cast<std::size_t>(c);
      const std::int32_t t = go[s][uc];
      if (t < 0) {
        next_[s * 256 + uc] = next_[fail[s] * 256 + uc];
      } else {
        fail[static_cast<std::size_t>(t)] = next_[fail[s] * 256 + uc];
        next_[s * 256 + uc] = static_cast<std::uint32_t>(t);
        queue.push_back(static_cast<std::size_t>(t));
      }
    }
  }
}

void AhoCorasick::mark(std::string_view text, std::vector<bool>& hit) const {
  hit.assign(keyword_count_, false);
  std::uint32_t s = 0;
  for (unsigned char c : text) {
    s = next_[static_cast<std::size_t>(s) * 256 + c];
    for (std::uint32_t k : out_[s]) hit[k] = true;
  }
}

std::vector<std::pair<std::size_t, std::size_t>> AhoCorasick::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    s = next_[static_cast<std::size_t>(s) * 256 + static_cast<unsigned char>(text[i])];
    for (std::uint32_t k : out_[s]) found.emplace_back(k, i + 1);
  }
  return found;
}

std::span<const Detector> detectors() {
  static const std::vector<Detector> table = build_detector_table();
  return table;
}

const DetectorSet& detector_set() {
  static const DetectorSet set = [] {
    DetectorSet out;
    std::unordered_map<std::string_view, std::size_t> index;
    for (const Detector& d : detectors()) {
      if (d.keywords.empty()) {
        out.regex_detector_ids.push_back(d.id);
        continue;
      }
      std::vector<std::size_t> ids;
      for (std::string_view kw : d.keywords) {
        auto [it, fresh] = index.emplace(kw, out.distinct_keywords.size());
        if (fresh) out.distinct_keywords.push_back(kw);
        ids.push_back(it->second);
      }
      out.keyword_detector_ids.push_back(d.id);
      out.keyword_ids.push_back(std::move(ids));
    }
    if (std::any_of(out.distinct_keywords.begin(), out.distinct_keywords.end(),
                    [](std::string_view k) { return k.empty(); }))
      build_defect("aho-corasick builds", 0, "an empty keyword");
    out.keyword_matcher = std::make_unique<AhoCorasick>(out.distinct_keywords);
    out.keyword_count = out.distinct_keywords.size();
    return out;
  }();
  return set;
}

bool contains_whole_word(std::string_view window, std::string_view keyword) {
  if (keyword.empty()) return false;
  for (std::size_t i = window.find(keyword); i != std::string_view::npos; i = window.find(keyword, i + 1)) {
    const std::size_t j = i + keyword.size();
    const bool before_ok = i == 0 || !ascii_alnum(static_cast<unsigned char>(window[i - 1]));
    const bool after_ok = j == window.size() || !ascii_alnum(static_cast<unsigned char>(window[j]));
    if (before_ok && after_ok) return true;
  }
  return false;
}

RedactionOutput regex_redact(std::string_view text) {
  const auto table = detectors();
  const DetectorSet& set = detector_set();
  const Profile profile(text);

  // Candidates: keyword-free rows that match somewhere (their first match kept, so the row's own
  // pass starts there), then keyword rows with a keyword anywhere in the folded text.
  struct Candidate {
    std::size_t id;
    std::optional<Found> first;
  };
  std::vector<Candidate> candidates;
  for (std::size_t id : set.regex_detector_ids) {
    const Detector& d = table[id];
    if (!may_match(d, text, profile)) continue;
    Found f = search(d, text, 0);
    if (f.failed || f.match) candidates.push_back(Candidate{id, std::move(f)});
  }
  std::string lower(text);
  fold_ascii(lower);
  std::vector<bool> hit;
  set.keyword_matcher->mark(lower, hit);
  for (std::size_t i = 0; i < set.keyword_detector_ids.size(); ++i) {
    const auto& ids = set.keyword_ids[i];
    if (std::any_of(ids.begin(), ids.end(), [&](std::size_t k) { return hit[k]; }) &&
        may_match(table[set.keyword_detector_ids[i]], text, profile))
      candidates.push_back(Candidate{set.keyword_detector_ids[i], std::nullopt});
  }

  RedactionOutput out;
  out.input = std::string(text);
  if (candidates.empty()) {
    out.redacted = out.input;
    return out;
  }
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    const bool sa = table[a.id].category == C::Secret, sb = table[b.id].category == C::Secret;
    if (sa != sb) return sa;
    return a.id < b.id;
  });

  // A row's matches depend on its pattern alone, and rows that share a pattern share them.
  std::unordered_map<std::string_view, RawMatches> by_pattern;
  Accepted accepted;
  for (Candidate& c : candidates) {
    const Detector& d = table[c.id];
    auto [it, fresh] = by_pattern.try_emplace(d.pattern);
    if (fresh) it->second = raw_matches(d, text, std::move(c.first));
    const RawMatches& raw = it->second;
    for (const auto& [s, e] : raw.matches) {
      const std::string_view matched = text.substr(s, e - s);
      if (d.validator && !d.validator(matched)) continue;
      if (!d.keywords.empty() && !keyword_near(d, text, s, e)) continue;
      if (accepted.overlaps(s, e)) continue;
      accepted.add(make_span(d, text, s, e));
    }
    if (raw.failed_at) {
      note_limit_hit(d, *raw.failed_at, text.size());
      const std::size_t start = accepted.clear_from(*raw.failed_at);
      if (start < text.size()) accepted.add(make_span(d, text, start, text.size()));
    }
  }
  out.spans = accepted.take();  // by start; starts are distinct, so the end tie-break is moot
  out.redacted = render_with_placeholders(text, out.spans);
  return out;
}

std::vector<RedactionSpan> detector_matches(std::size_t id, std::string_view text) {
  std::vector<RedactionSpan> out;
  if (id >= kDetectorCount) return out;
  const Detector& d = detectors()[id];
  std::size_t pos = 0;
  while (pos <= text.size()) {
    Found f = search(d, text, pos);
    if (f.failed) {
      note_limit_hit(d, pos, text.size());
      out.push_back(make_span(d, text, pos, text.size()));
      break;
    }
    if (!f.match) break;
    const std::size_t s = f.match->start(), e = f.match->end();
    pos = e > s ? e : e + 1;
    if (e == s) continue;
    if (d.validator && !d.validator(text.substr(s, e - s))) continue;
    if (!d.keywords.empty() && !keyword_near(d, text, s, e)) continue;
    out.push_back(make_span(d, text, s, e));
  }
  return out;
}

std::uint64_t regex_stage_limit_hits() { return g_limit_hits.load(std::memory_order_relaxed); }

void set_regex_stage_match_limit(std::uint32_t limit) {
  g_match_limit.store(limit == 0 ? kDefaultMatchLimit : limit, std::memory_order_relaxed);
}

}  // namespace vistrel::redact
