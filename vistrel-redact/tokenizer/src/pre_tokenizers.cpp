// Pre-tokenizers: cut a normalised piece into words (and, for the byte-level and metaspace
// ones, rewrite them), every part keeping its alignment.
#include <fmt/format.h>

#include "vistrel/core/regex.hpp"

#include "components.hpp"

namespace vistrel::redact::tokenizer::detail {

std::expected<SplitBehavior, TokenizerError> parse_behavior(const Json& j, SplitBehavior fallback) {
  const auto it = j.find("behavior");
  if (it == j.end() || it->is_null()) return fallback;
  if (!it->is_string()) return std::unexpected(json_error("`behavior` must be a string"));
  const std::string b = it->get<std::string>();
  if (b == "Removed") return SplitBehavior::removed;
  if (b == "Isolated") return SplitBehavior::isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (b == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (b == "Contiguous") return SplitBehavior::contiguous;
  return std::unexpected(unsupported("split behavior", b));
}

void split_piece(const Piece& p, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                 SplitBehavior behavior, bool invert, std::vector<Piece>& out) {
  struct Seg {
    std::size_t a, b;
    bool match;
  };
  std::vector<Seg> segs;
  std::size_t at = 0;
  for (const auto& [a, b] : matches) {
    if (a > at) segs.push_back({at, a, invert});
    segs.push_back({a, b, !invert});
    at = b;
  }
  if (at < p.text.size()) segs.push_back({at, p.text.size(), invert});

  std::vector<Seg> kept;
  switch (behavior) {
    case SplitBehavior::removed:
      for (const Seg& s : segs)
        if (!s.match) kept.push_back(s);
      break;
    case SplitBehavior::isolated:
      kept = segs;
      break;
    case SplitBehavior::merged_with_previous: {
      bool previous = false;
      for (const Seg& s : segs) {
        if (s.match && !previous && !kept.empty()) {
          kept.back().b = s.b;
        } else {
          kept.push_back(s);
        }
        previous = s.match;
      }
      break;
    }
    case SplitBehavior::merged_with_next: {
      bool previous = false;
      for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
        if (it->match && !previous && !kept.empty()) {
          kept.back().a = it->a;
        } else {
          kept.push_back(*it);
        }
        previous = it->match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
    case SplitBehavior::contiguous: {
      bool have = false, previous = false;
      for (const Seg& s : segs) {
        if (have && s.match == previous) {
          kept.back().b = s.b;
        } else {
          kept.push_back(s);
        }
        have = true;
        previous = s.match;
      }
      break;
    }
  }
  for (const Seg& s : kept)
    if (s.b > s.a) out.push_back(p.slice(s.a, s.b));
}

namespace {

// Match ranges of the characters for which `pred` holds, one character each.
template <class Pred>
std::vector<std::pair<std::size_t, std::size_t>> char_matches(const Piece& p, Pred&& pred) {
  std::vector<std::pair<std::size_t, std::size_t>> m;
  for (std::size_t i = 0; i < p.text.size();) {
    const Char c = char_at(p.text, i);
    if (pred(c.cp)) m.emplace_back(c.pos, c.pos + c.len);
    i += c.len;
  }
  return m;
}

class SequencePre final : public PreTokenizer {
 public:
  explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    std::vector<Piece> cur;
    cur.push_back(std::move(p));
    for (const auto& part : parts_) {
      std::vector<Piece> next;
      for (Piece& q : cur) VISTREL_TRY_VOID(part->split(std::move(q), next));
      cur = std::move(next);
    }
    for (Piece& q : cur) out.push_back(std::move(q));
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

class BertPre final : public PreTokenizer {
 public:
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    std::vector<Piece> words;
    split_piece(p, char_matches(p, is_whitespace), SplitBehavior::removed, false, words);
    for (const Piece& w : words) split_piece(w, char_matches(w, is_punctuation), SplitBehavior::isolated, false, out);
    return {};
  }
};

class WhitespaceSplitPre final : public PreTokenizer {
 public:
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    split_piece(p, char_matches(p, is_whitespace), SplitBehavior::removed, false, out);
    return {};
  }
};

class PunctuationPre final : public PreTokenizer {
 public:
  explicit PunctuationPre(SplitBehavior b) : b_(b) {}
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    split_piece(p, char_matches(p, is_punctuation), b_, false, out);
    return {};
  }

 private:
  SplitBehavior b_;
};

class DigitsPre final : public PreTokenizer {
 public:
  explicit DigitsPre(bool individual) : individual_(individual) {}
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    split_piece(p, char_matches(p, is_digit), individual_ ? SplitBehavior::isolated : SplitBehavior::contiguous, false,
                out);
    return {};
  }

 private:
  bool individual_;
};

class PatternPre final : public PreTokenizer {
 public:
  PatternPre(std::shared_ptr<const Pattern> pattern, SplitBehavior b, bool invert)
      : pattern_(std::move(pattern)), b_(b), invert_(invert) {}
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    VISTREL_TRY(const auto matches, find_matches(*pattern_, p.text));
    split_piece(p, matches, b_, invert_, out);
    return {};
  }

 private:
  std::shared_ptr<const Pattern> pattern_;
  SplitBehavior b_;
  bool invert_;
};

class ByteLevelPre final : public PreTokenizer {
 public:
  ByteLevelPre(bool prefix_space, std::unique_ptr<PreTokenizer> regex)
      : prefix_space_(prefix_space), regex_(std::move(regex)) {}
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    if (prefix_space_ && !p.text.empty() && p.text.front() != ' ') {
      p.align.insert(p.align.begin(), p.align.front());
      p.text.insert(p.text.begin(), ' ');
    }
    std::vector<Piece> parts;
    if (regex_) {
      VISTREL_TRY_VOID(regex_->split(std::move(p), parts));
    } else if (!p.text.empty()) {
      parts.push_back(std::move(p));
    }
    const auto& table = byte_to_char();
    for (Piece& q : parts) {
      Piece mapped;
      mapped.text.reserve(q.text.size() * 2);
      for (std::size_t i = 0; i < q.text.size(); ++i) {
        const std::size_t before = mapped.text.size();
        append_utf8(mapped.text, table[static_cast<unsigned char>(q.text[i])]);
        mapped.align.insert(mapped.align.end(), mapped.text.size() - before, q.align[i]);
      }
      out.push_back(std::move(mapped));
    }
    return {};
  }

 private:
  bool prefix_space_;
  std::unique_ptr<PreTokenizer> regex_;
};

class MetaspacePre final : public PreTokenizer {
 public:
  enum class Scheme : std::uint8_t { always, never, first };
  MetaspacePre(std::string replacement, Scheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
  std::expected<void, TokenizerError> split(Piece p, std::vector<Piece>& out) const override {
    if (p.text.empty()) return {};
    const bool at_start = p.align.front().start == 0;
    Piece q;
    for (std::size_t i = 0; i < p.text.size(); ++i) {
      if (p.text[i] == ' ') {
        q.text += replacement_;
        q.align.insert(q.align.end(), replacement_.size(), p.align[i]);
      } else {
        q.text.push_back(p.text[i]);
        q.align.push_back(p.align[i]);
      }
    }
    const bool prepend = scheme_ == Scheme::always || (scheme_ == Scheme::first && at_start);
    if (prepend && !q.text.starts_with(replacement_)) {
      q.align.insert(q.align.begin(), replacement_.size(), q.align.front());
      q.text.insert(0, replacement_);
    }
    if (!split_) {
      out.push_back(std::move(q));
      return {};
    }
    std::vector<std::pair<std::size_t, std::size_t>> m;
    for (std::size_t at = q.text.find(replacement_); at != std::string::npos && !replacement_.empty();
         at = q.text.find(replacement_, at + replacement_.size()))
      m.emplace_back(at, at + replacement_.size());
    split_piece(q, m, SplitBehavior::merged_with_next, false, out);
    return {};
  }

 private:
  std::string replacement_;
  Scheme scheme_;
  bool split_;
};

constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

std::expected<std::unique_ptr<PreTokenizer>, TokenizerError> make_pre_tokenizer(const Json& j) {
  if (!j.is_object()) return std::unexpected(json_error("a pre-tokenizer must be an object"));
  const std::string type = type_of(j);
  if (type == "Sequence") {
    VISTREL_TRY(auto parts,
                read_sequence<PreTokenizer>(j, "pretokenizers", [](const Json& n) { return make_pre_tokenizer(n); }));
    return std::make_unique<SequencePre>(std::move(parts));
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPre>();
  if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplitPre>();
  if (type == "Whitespace") {
    VISTREL_TRY(auto pattern, make_pattern(Json{{"Regex", R"(\w+|[^\w\s]+)"}}));
    return std::make_unique<PatternPre>(std::move(pattern), SplitBehavior::removed, true);
  }
  if (type == "Punctuation") {
    VISTREL_TRY(const auto b, parse_behavior(j, SplitBehavior::isolated));
    return std::make_unique<PunctuationPre>(b);
  }
  if (type == "Digits") {
    VISTREL_TRY(const bool individual, opt_bool(j, "individual_digits", false));
    return std::make_unique<DigitsPre>(individual);
  }
  if (type == "Split") {
    const auto it = j.find("pattern");
    if (it == j.end()) return std::unexpected(json_error("Split needs a `pattern`"));
    VISTREL_TRY(auto pattern, make_pattern(*it));
    VISTREL_TRY(const auto b, parse_behavior(j, SplitBehavior::isolated));
    VISTREL_TRY(const bool invert, opt_bool(j, "invert", false));
    return std::make_unique<PatternPre>(std::move(pattern), b, invert);
  }
  if (type == "ByteLevel") {
    VISTREL_TRY(const bool prefix, opt_bool(j, "add_prefix_space", true));
    VISTREL_TRY(const bool use_regex, opt_bool(j, "use_regex", true));
    std::unique_ptr<PreTokenizer> regex;
    if (use_regex) {
      VISTREL_TRY(auto pattern, make_pattern(Json{{"Regex", std::string(kByteLevelPattern)}}));
      regex = std::make_unique<PatternPre>(std::move(pattern), SplitBehavior::isolated, false);
    }
    return std::make_unique<ByteLevelPre>(prefix, std::move(regex));
  }
  if (type == "Metaspace") {
    VISTREL_TRY(auto replacement, opt_string(j, "replacement", "\u2581"));
    VISTREL_TRY(const bool split, opt_bool(j, "split", true));
    MetaspacePre::Scheme scheme = MetaspacePre::Scheme::always;
    if (const auto it = j.find("prepend_scheme"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(json_error("`prepend_scheme` must be a string"));
      const std::string s = it->get<std::string>();
      if (s == "always") {
        scheme = MetaspacePre::Scheme::always;
      } else if (s == "never") {
        scheme = MetaspacePre::Scheme::never;
      } else if (s == "first") {
        scheme = MetaspacePre::Scheme::first;
      } else {
        return std::unexpected(unsupported("prepend scheme", s));
      }
    } else {
      // Older files say it with a flag.
      VISTREL_TRY(const bool prefix, opt_bool(j, "add_prefix_space", true));
      scheme = prefix ? MetaspacePre::Scheme::always : MetaspacePre::Scheme::never;
    }
    return std::make_unique<MetaspacePre>(std::move(replacement), scheme, split);
  }
  return std::unexpected(unsupported("pre-tokenizer", type));
}

}  // namespace vistrel::redact::tokenizer::detail
