// The three models: WordPiece (greedy longest match), BPE (merges by rank, byte fallback) and
// Unigram (the best-scoring segmentation).
#include <algorithm>
#include <limits>
#include <queue>
#include <unordered_map>

#include <fmt/format.h>

#include "components.hpp"

namespace vistrel::redact::tokenizer::detail {
namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

std::expected<Vocab, TokenizerError> read_vocab_object(const Json& j) {
  const auto it = j.find("vocab");
  if (it == j.end() || !it->is_object()) return std::unexpected(json_error("`vocab` must be an object"));
  Vocab v;
  v.reserve(it->size());
  for (const auto& [token, id] : it->items()) {
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(json_error(fmt::format("vocab `{}`: the id must be an unsigned 32-bit integer", token)));
    v.emplace(token, static_cast<std::uint32_t>(id.get<std::uint64_t>()));
  }
  return v;
}

std::optional<std::uint32_t> find(const Vocab& v, std::string_view s) {
  const auto it = v.find(s);
  return it == v.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
}

std::unordered_map<std::uint32_t, std::string_view> reverse(const Vocab& v) {
  std::unordered_map<std::uint32_t, std::string_view> r;
  r.reserve(v.size());
  for (const auto& [k, id] : v) r.emplace(id, k);
  return r;
}

std::string byte_token(unsigned char b) { return fmt::format("<0x{:02X}>", b); }

class WordPiece final : public Model {
 public:
  WordPiece(Vocab vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)), max_chars_(max_chars) {
    for (const auto& [token, id] : vocab_) longest_ = std::max(longest_, token.size());
  }

  std::expected<void, TokenizerError> tokenize(const Piece& p, std::vector<Token>& out) const override {
    const std::vector<Char> cs = chars_of(p.text);
    const std::size_t first = out.size();
    bool bad = cs.size() > max_chars_;
    std::string candidate;
    for (std::size_t start = 0; !bad && start < cs.size();) {
      std::size_t end = cs.size();
      std::optional<std::uint32_t> hit;
      for (; end > start; --end) {
        const std::size_t a = cs[start].pos, b = cs[end - 1].pos + cs[end - 1].len;
        // Nothing in the vocabulary is longer: skip the lookup.
        if (b - a > longest_) continue;
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(p.text, a, b - a);
        if ((hit = find(vocab_, candidate))) break;
      }
      if (!hit) {
        bad = true;
        break;
      }
      out.push_back({*hit, candidate, p.original(cs[start].pos, cs[end - 1].pos + cs[end - 1].len)});
      start = end;
    }
    if (bad) {
      out.resize(first);
      const auto unk = find(vocab_, unk_);
      if (!unk)
        return std::unexpected(
            TokenizerError{TokenizerErrorKind::invalid, fmt::format("unk token `{}` is not in the vocabulary", unk_)});
      out.push_back({*unk, unk_, p.original(0, p.text.size())});
    }
    return {};
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return find(vocab_, t); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Vocab vocab_;
  std::string unk_, prefix_;
  std::size_t max_chars_;
  std::size_t longest_ = 0;  // bytes of the longest vocabulary entry
};

class Bpe final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk;
    std::string prefix, suffix;
    bool fuse_unk = false, byte_fallback = false, ignore_merges = false;
  };
  Bpe(Vocab vocab, std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges, Options o)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), o_(std::move(o)), names_(reverse(vocab_)) {}

  std::expected<void, TokenizerError> tokenize(const Piece& p, std::vector<Token>& out) const override {
    if (p.text.empty()) return {};
    if (o_.ignore_merges)
      if (const auto id = find(vocab_, p.text)) {
        out.push_back({*id, p.text, p.original(0, p.text.size())});
        return {};
      }
    struct Sym {
      std::uint32_t id;
      std::size_t a, b;  // bytes of the piece
      std::ptrdiff_t prev, next;
      bool alive;
    };
    std::vector<Sym> syms;
    const std::vector<Char> cs = chars_of(p.text);
    std::string s;
    std::uint32_t unk_id = 0;
    const bool have_unk = o_.unk && find(vocab_, *o_.unk);
    if (have_unk) unk_id = *find(vocab_, *o_.unk);
    for (std::size_t i = 0; i < cs.size(); ++i) {
      s.assign(i > 0 ? o_.prefix : std::string());
      s.append(p.text, cs[i].pos, cs[i].len);
      if (i + 1 == cs.size()) s += o_.suffix;
      const std::size_t a = cs[i].pos, b = cs[i].pos + cs[i].len;
      if (const auto id = find(vocab_, s)) {
        syms.push_back({*id, a, b, 0, 0, true});
        continue;
      }
      if (o_.byte_fallback) {
        std::vector<std::uint32_t> bytes;
        for (std::size_t k = a; k < b; ++k)
          if (const auto id = find(vocab_, byte_token(static_cast<unsigned char>(p.text[k])))) bytes.push_back(*id);
        if (bytes.size() == b - a) {
          for (std::uint32_t id : bytes) syms.push_back({id, a, b, 0, 0, true});
          continue;
        }
      }
      if (!o_.unk) continue;  // without an unknown token the character is dropped
      if (!have_unk)
        return std::unexpected(TokenizerError{TokenizerErrorKind::invalid,
                                              fmt::format("unk token `{}` is not in the vocabulary", *o_.unk)});
      if (o_.fuse_unk && !syms.empty() && syms.back().id == unk_id) {
        syms.back().b = b;
      } else {
        syms.push_back({unk_id, a, b, 0, 0, true});
      }
    }
    const auto n = static_cast<std::ptrdiff_t>(syms.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      syms[i].prev = i - 1;
      syms[i].next = i + 1 < n ? i + 1 : -1;
    }
    // Lowest rank first, then leftmost.
    using Cand = std::tuple<std::uint32_t, std::ptrdiff_t, std::uint32_t, std::uint32_t>;  // rank, left, l id, r id
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
    auto push = [&](std::ptrdiff_t left) {
      if (left < 0 || syms[left].next < 0) return;
      const auto it = merges_.find(key(syms[left].id, syms[syms[left].next].id));
      if (it != merges_.end()) heap.emplace(it->second.first, left, syms[left].id, syms[syms[left].next].id);
    };
    for (std::ptrdiff_t i = 0; i + 1 < n; ++i) push(i);
    while (!heap.empty()) {
      const auto [rank, left, lid, rid] = heap.top();
      heap.pop();
      Sym& l = syms[left];
      if (!l.alive || l.next < 0 || l.id != lid || syms[l.next].id != rid) continue;
      Sym& r = syms[l.next];
      l.id = merges_.at(key(lid, rid)).second;
      l.b = r.b;
      r.alive = false;
      l.next = r.next;
      if (l.next >= 0) syms[l.next].prev = left;
      push(l.prev);
      push(left);
    }
    for (const Sym& y : syms) {
      if (!y.alive) continue;
      const auto name = names_.find(y.id);
      out.push_back({y.id, name != names_.end() ? std::string(name->second) : std::string(), p.original(y.a, y.b)});
    }
    return {};
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return find(vocab_, t); }
  std::size_t vocab_size() const override { return vocab_.size(); }

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

 private:
  Vocab vocab_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;  // pair -> rank, new id
  Options o_;
  std::unordered_map<std::uint32_t, std::string_view> names_;
};

class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::uint32_t unk, bool byte_fallback)
      : pieces_(std::move(pieces)), unk_(unk), byte_fallback_(byte_fallback) {
    double min_score = 0;
    trie_.emplace_back();
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      ids_.emplace(pieces_[i].first, static_cast<std::uint32_t>(i));
      min_score = std::min(min_score, pieces_[i].second);
      std::uint32_t node = 0;
      for (unsigned char b : pieces_[i].first) {
        std::uint32_t next = child(node, b);
        if (next == 0) {
          next = static_cast<std::uint32_t>(trie_.size());
          trie_[node].next.emplace_back(b, next);
          trie_.emplace_back();
        }
        node = next;
      }
      if (node != 0 && trie_[node].piece < 0) trie_[node].piece = static_cast<std::int64_t>(i);
    }
    unk_score_ = min_score - 10.0;
  }

  std::expected<void, TokenizerError> tokenize(const Piece& p, std::vector<Token>& out) const override {
    const std::vector<Char> cs = chars_of(p.text);
    const std::size_t n = cs.size();
    if (n == 0) return {};
    struct Best {
      double score = -std::numeric_limits<double>::infinity();
      std::size_t from = 0;  // char index the last piece starts at
      std::uint32_t id = 0;
      bool set = false;
    };
    std::vector<Best> best(n + 1);
    best[0].set = true;
    best[0].score = 0;
    auto byte_end = [&](std::size_t k) { return k < n ? cs[k].pos : p.text.size(); };
    std::vector<std::uint32_t> char_index(p.text.size() + 1, 0);  // at character starts and the end
    for (std::size_t k = 0; k < n; ++k) char_index[cs[k].pos] = static_cast<std::uint32_t>(k);
    char_index[p.text.size()] = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!best[i].set) continue;
      bool single = false;
      // The pieces that start here, shortest first, along the trie.
      std::uint32_t node = 0;
      for (std::size_t b = cs[i].pos; b < p.text.size();) {
        node = child(node, static_cast<unsigned char>(p.text[b]));
        if (node == 0) break;
        ++b;
        const bool boundary = b == p.text.size() || (static_cast<unsigned char>(p.text[b]) & 0xC0) != 0x80;
        if (!boundary || trie_[node].piece < 0) continue;
        const std::size_t j = char_index[b];
        const auto id = static_cast<std::uint32_t>(trie_[node].piece);
        if (j == i + 1) single = true;
        const double cand = best[i].score + pieces_[id].second;
        if (!best[j].set || cand > best[j].score) best[j] = {cand, i, id, true};
      }
      if (!single) {
        const double cand = best[i].score + unk_score_;
        if (!best[i + 1].set || cand > best[i + 1].score) best[i + 1] = {cand, i, unk_, true};
      }
    }
    std::vector<std::pair<std::size_t, std::size_t>> segs;  // char ranges, last first
    for (std::size_t j = n; j > 0; j = best[j].from) segs.emplace_back(best[j].from, j);
    std::reverse(segs.begin(), segs.end());
    const std::size_t first = out.size();
    for (const auto& [a, b] : segs) {
      const std::size_t ba = cs[a].pos, bb = byte_end(b);
      const std::uint32_t id = best[b].id;
      if (id == unk_ && byte_fallback_) {
        std::vector<std::uint32_t> bytes;
        for (std::size_t k = ba; k < bb; ++k) {
          const auto it = ids_.find(byte_token(static_cast<unsigned char>(p.text[k])));
          if (it != ids_.end()) bytes.push_back(it->second);
        }
        if (bytes.size() == bb - ba) {
          for (std::uint32_t bid : bytes) out.push_back({bid, pieces_[bid].first, p.original(ba, bb)});
          continue;
        }
      }
      // Unknown runs come out as one token.
      if (id == unk_ && out.size() > first && out.back().id == unk_) {
        out.back().offsets.end = p.original(ba, bb).end;
        continue;
      }
      out.push_back({id, pieces_[id].first, p.original(ba, bb)});
    }
    return {};
  }
  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    const auto it = ids_.find(t);
    return it == ids_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  struct TrieNode {
    std::int64_t piece = -1;
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
  };
  // 0 (the root, never a child) when there is none.
  std::uint32_t child(std::uint32_t node, unsigned char b) const {
    for (const auto& [c, n] : trie_[node].next)
      if (c == b) return n;
    return 0;
  }

  std::vector<std::pair<std::string, double>> pieces_;
  Vocab ids_;
  std::vector<TrieNode> trie_;  // the pieces' bytes; a piece ends where `piece` is set
  std::uint32_t unk_;
  bool byte_fallback_;
  double unk_score_ = -10.0;
};

std::expected<std::unique_ptr<Model>, TokenizerError> make_wordpiece(const Json& j) {
  VISTREL_TRY(auto vocab, read_vocab_object(j));
  VISTREL_TRY(auto unk, opt_string(j, "unk_token", "[UNK]"));
  VISTREL_TRY(auto prefix, opt_string(j, "continuing_subword_prefix", "##"));
  VISTREL_TRY(const auto max_chars, opt_uint(j, "max_input_chars_per_word", 100));
  return std::make_unique<WordPiece>(std::move(vocab), std::move(unk), std::move(prefix), max_chars);
}

std::expected<std::unique_ptr<Model>, TokenizerError> make_bpe(const Json& j) {
  VISTREL_TRY(auto vocab, read_vocab_object(j));
  Bpe::Options o;
  if (const auto it = j.find("unk_token"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(json_error("`unk_token` must be a string"));
    o.unk = it->get<std::string>();
  }
  VISTREL_TRY(o.prefix, opt_string(j, "continuing_subword_prefix", ""));
  VISTREL_TRY(o.suffix, opt_string(j, "end_of_word_suffix", ""));
  VISTREL_TRY(o.fuse_unk, opt_bool(j, "fuse_unk", false));
  VISTREL_TRY(o.byte_fallback, opt_bool(j, "byte_fallback", false));
  VISTREL_TRY(o.ignore_merges, opt_bool(j, "ignore_merges", false));
  const auto it = j.find("merges");
  if (it == j.end() || !it->is_array()) return std::unexpected(json_error("`merges` must be an array"));
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;
  merges.reserve(it->size());
  std::uint32_t rank = 0;
  for (const auto& m : *it) {
    std::string a, b;
    if (m.is_string()) {
      const std::string s = m.get<std::string>();
      const auto sp = s.find(' ');
      if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos)
        return std::unexpected(json_error(fmt::format("merge `{}` must be two tokens", s)));
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      a = m[0].get<std::string>();
      b = m[1].get<std::string>();
    } else {
      return std::unexpected(json_error("a merge must be \"a b\" or [\"a\", \"b\"]"));
    }
    std::string joined = a + (!o.prefix.empty() && b.starts_with(o.prefix) ? b.substr(o.prefix.size()) : b);
    const auto ia = find(vocab, a), ib = find(vocab, b), ij = find(vocab, joined);
    if (!ia || !ib || !ij)
      return std::unexpected(TokenizerError{TokenizerErrorKind::invalid,
                                            fmt::format("merge `{} {}`: a token is not in the vocabulary", a, b)});
    merges.try_emplace(Bpe::key(*ia, *ib), rank++, *ij);
  }
  return std::make_unique<Bpe>(std::move(vocab), std::move(merges), std::move(o));
}

std::expected<std::unique_ptr<Model>, TokenizerError> make_unigram(const Json& j) {
  const auto it = j.find("vocab");
  if (it == j.end() || !it->is_array()) return std::unexpected(json_error("`vocab` must be an array"));
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      return std::unexpected(json_error("a Unigram vocab entry must be [piece, score]"));
    pieces.emplace_back(e[0].get<std::string>(), e[1].get<double>());
  }
  if (pieces.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(json_error("the vocabulary is too large"));
  VISTREL_TRY(const auto unk, opt_uint(j, "unk_id", 0));
  if (unk >= pieces.size())
    return std::unexpected(
        TokenizerError{TokenizerErrorKind::invalid, fmt::format("unk_id {} is past the vocabulary", unk)});
  VISTREL_TRY(const bool byte_fallback, opt_bool(j, "byte_fallback", false));
  return std::make_unique<Unigram>(std::move(pieces), static_cast<std::uint32_t>(unk), byte_fallback);
}

}  // namespace

std::expected<std::unique_ptr<Model>, TokenizerError> make_model(const Json& j) {
  if (!j.is_object()) return std::unexpected(json_error("`model` must be an object"));
  std::string type = type_of(j);
  if (type.empty()) {
    // Older files leave the type out; the members tell the models apart.
    if (j.contains("merges")) {
      type = "BPE";
    } else if (j.contains("vocab") && j["vocab"].is_array()) {
      type = "Unigram";
    } else if (j.contains("continuing_subword_prefix") || j.contains("max_input_chars_per_word")) {
      type = "WordPiece";
    }
  }
  if (type == "WordPiece") return make_wordpiece(j);
  if (type == "BPE") return make_bpe(j);
  if (type == "Unigram") return make_unigram(j);
  return std::unexpected(unsupported("model", type));
}

}  // namespace vistrel::redact::tokenizer::detail
