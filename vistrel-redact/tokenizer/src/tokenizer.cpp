#include "vistrel/redact/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/utf8.hpp"

#include "components.hpp"

namespace vistrel::redact::tokenizer {

using namespace detail;

namespace {

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;  // as matched: normalised when `normalized`
  bool single_word = false, lstrip = false, rstrip = false, normalized = false, special = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: as long as the encoding (a batch of one)
  bool left = false;
  std::size_t multiple_of = 0;
  std::uint32_t pad_id = 0, pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

bool is_word_char(char32_t c) {
  return c == '_' || (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : !is_whitespace(c) && !is_punctuation(c));
}

}  // namespace

struct Tokenizer::Impl {
  std::vector<AddedToken> added;        // longest first
  std::array<bool, 256> first_bytes{};  // bytes an added token starts with
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post;
  std::optional<Padding> padding;

  // Cuts the non-token pieces at the added tokens of one kind (raw or normalised).
  void split_added(std::vector<Piece>& pieces, bool normalized) const {
    if (std::none_of(added.begin(), added.end(),
                     [&](const AddedToken& t) { return t.normalized == normalized && !t.content.empty(); }))
      return;
    std::vector<Piece> out;
    for (Piece& p : pieces) {
      if (p.token) {
        out.push_back(std::move(p));
        continue;
      }
      std::size_t done = 0;  // bytes of p already emitted
      char32_t previous = 0;
      for (std::size_t at = 0; at < p.text.size();) {
        const Char here = char_at(p.text, at);
        const char32_t before = previous;
        previous = here.cp;
        if (at < done || !first_bytes[static_cast<unsigned char>(p.text[at])]) {
          at += here.len;
          continue;
        }
        const AddedToken* hit = nullptr;
        for (const AddedToken& t : added) {
          if (t.normalized != normalized || t.content.empty()) continue;
          if (p.text.compare(at, t.content.size(), t.content) != 0) continue;
          if (t.single_word) {
            if (at > 0 && is_word_char(before)) continue;
            const std::size_t e = at + t.content.size();
            if (e < p.text.size() && is_word_char(char_at(p.text, e).cp)) continue;
          }
          hit = &t;
          break;
        }
        if (!hit) {
          at += here.len;
          continue;
        }
        std::size_t a = at, b = at + hit->content.size();
        if (hit->lstrip)
          while (a > done && is_whitespace(static_cast<unsigned char>(p.text[a - 1]))) --a;
        if (hit->rstrip)
          while (b < p.text.size() && is_whitespace(static_cast<unsigned char>(p.text[b]))) ++b;
        if (a > done) out.push_back(p.slice(done, a));
        Piece tok = p.slice(a, b);
        tok.token = hit->id;
        out.push_back(std::move(tok));
        done = b;
        at += here.len;
      }
      if (done < p.text.size()) out.push_back(p.slice(done, p.text.size()));
    }
    pieces = std::move(out);
  }
};

std::expected<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(TokenizerError{TokenizerErrorKind::io, fmt::format("cannot open {}", path.string())});
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad())
    return std::unexpected(TokenizerError{TokenizerErrorKind::io, fmt::format("cannot read {}", path.string())});
  return from_json(ss.str());
}

std::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return std::unexpected(json_error(doc.error().to_string()));
  const Json& j = *doc;
  if (!j.is_object()) return std::unexpected(json_error("a tokenizer.json must be an object"));
  auto impl = std::make_shared<Impl>();

  auto member = [&](const char* key) -> const Json* {
    const auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* n = member("normalizer")) {
    VISTREL_TRY(impl->normalizer, make_normalizer(*n));
  }
  if (const Json* p = member("pre_tokenizer")) {
    VISTREL_TRY(impl->pre, make_pre_tokenizer(*p));
  }
  const Json* m = member("model");
  if (!m) return std::unexpected(json_error("a tokenizer.json needs a `model`"));
  VISTREL_TRY(impl->model, make_model(*m));
  if (const Json* p = member("post_processor")) {
    VISTREL_TRY(impl->post, make_post_processor(*p));
  }

  if (const Json* a = member("added_tokens")) {
    if (!a->is_array()) return std::unexpected(json_error("`added_tokens` must be an array"));
    for (const auto& t : *a) {
      if (!t.is_object()) return std::unexpected(json_error("an added token must be an object"));
      AddedToken at;
      VISTREL_TRY(const auto id, opt_uint(t, "id", std::numeric_limits<std::uint64_t>::max()));
      if (id > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(json_error("an added token needs an unsigned 32-bit `id`"));
      at.id = static_cast<std::uint32_t>(id);
      VISTREL_TRY(at.content, opt_string(t, "content", ""));
      VISTREL_TRY(at.single_word, opt_bool(t, "single_word", false));
      VISTREL_TRY(at.lstrip, opt_bool(t, "lstrip", false));
      VISTREL_TRY(at.rstrip, opt_bool(t, "rstrip", false));
      VISTREL_TRY(at.special, opt_bool(t, "special", false));
      VISTREL_TRY(at.normalized, opt_bool(t, "normalized", !at.special));
      if (at.normalized && impl->normalizer) {
        Piece p;
        p.text = at.content;
        p.align.assign(p.text.size(), Span{});
        VISTREL_TRY_VOID(impl->normalizer->normalize(p));
        at.content = std::move(p.text);
      }
      impl->added.push_back(std::move(at));
    }
    for (const auto& t : impl->added)
      if (!t.content.empty()) impl->first_bytes[static_cast<unsigned char>(t.content[0])] = true;
    std::stable_sort(impl->added.begin(), impl->added.end(),
                     [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
  }

  std::optional<Truncation> truncation;
  if (const Json* t = member("truncation")) {
    if (!t->is_object()) return std::unexpected(json_error("`truncation` must be an object"));
    Truncation tr;
    VISTREL_TRY(tr.max_length, opt_uint(*t, "max_length", 512));
    VISTREL_TRY(tr.stride, opt_uint(*t, "stride", 0));
    VISTREL_TRY(const auto dir, opt_string(*t, "direction", "Right"));
    tr.left = dir == "Left";
    truncation = tr;
  }
  if (const Json* p = member("padding")) {
    if (!p->is_object()) return std::unexpected(json_error("`padding` must be an object"));
    Padding pad;
    if (const auto s = p->find("strategy"); s != p->end()) {
      if (s->is_object() && s->contains("Fixed")) {
        VISTREL_TRY(const auto n, opt_uint(*s, "Fixed", 0));
        pad.fixed = n;
      } else if (!(s->is_string() && s->get<std::string>() == "BatchLongest")) {
        return std::unexpected(unsupported("padding strategy", s->is_string() ? s->get<std::string>() : s->dump()));
      }
    }
    VISTREL_TRY(const auto dir, opt_string(*p, "direction", "Right"));
    pad.left = dir == "Left";
    VISTREL_TRY(pad.multiple_of, opt_uint(*p, "pad_to_multiple_of", 0));
    VISTREL_TRY(const auto pid, opt_uint(*p, "pad_id", 0));
    VISTREL_TRY(const auto ptid, opt_uint(*p, "pad_type_id", 0));
    if (pid > 0xFFFFFFFFu || ptid > 0xFFFFFFFFu) return std::unexpected(json_error("padding ids must fit in 32 bits"));
    pad.pad_id = static_cast<std::uint32_t>(pid);
    pad.pad_type_id = static_cast<std::uint32_t>(ptid);
    VISTREL_TRY(pad.pad_token, opt_string(*p, "pad_token", "[PAD]"));
    impl->padding = pad;
  }
  return Tokenizer(std::move(impl), truncation);
}

std::expected<Encoding, TokenizerError> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!core::is_valid_utf8(text))
    return std::unexpected(TokenizerError{TokenizerErrorKind::encode, "the text is not valid UTF-8"});
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(TokenizerError{TokenizerErrorKind::encode, "the text is too long"});
  const Impl& im = *impl_;

  std::vector<Piece> pieces(1);
  pieces[0].text = std::string(text);
  pieces[0].align.resize(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    std::fill_n(pieces[0].align.begin() + static_cast<std::ptrdiff_t>(c.pos), c.len,
                Span{static_cast<std::uint32_t>(c.pos), static_cast<std::uint32_t>(c.pos + c.len)});
    i += c.len;
  }

  im.split_added(pieces, false);
  if (im.normalizer)
    for (Piece& p : pieces)
      if (!p.token) VISTREL_TRY_VOID(im.normalizer->normalize(p));
  im.split_added(pieces, true);

  std::vector<Token> tokens;
  std::vector<std::uint8_t> special;
  tokens.reserve(text.size() / 2 + 4);
  special.reserve(text.size() / 2 + 4);
  for (Piece& p : pieces) {
    if (p.token) {
      const Span s = p.original(0, p.text.size());
      tokens.push_back({*p.token, p.text, s});
      special.push_back(1);
      continue;
    }
    std::vector<Piece> words;
    if (im.pre) {
      VISTREL_TRY_VOID(im.pre->split(std::move(p), words));
    } else if (!p.text.empty()) {
      words.push_back(std::move(p));
    }
    for (const Piece& w : words) {
      const std::size_t before = tokens.size();
      VISTREL_TRY_VOID(im.model->tokenize(w, tokens));
      special.insert(special.end(), tokens.size() - before, 0);
    }
  }
  // Added tokens typed into the text are theirs, not the post-processor's: they keep their range.
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (special[i]) {
      special[i] = 0;
      for (const auto& a : im.added)
        if (a.id == tokens[i].id) special[i] = a.special ? 1 : 0;
    }

  if (truncation_) {
    const auto [pre, post] = special_tokens_around_single();
    const std::size_t room = truncation_->max_length > (add_special_tokens ? pre + post : 0)
                                 ? truncation_->max_length - (add_special_tokens ? pre + post : 0)
                                 : 0;
    if (tokens.size() > room) {
      if (truncation_->left) {
        tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(room));
        special.erase(special.begin(), special.end() - static_cast<std::ptrdiff_t>(room));
      } else {
        tokens.resize(room);
        special.resize(room);
      }
    }
  }

  Encoding e;
  e.ids.reserve(tokens.size() + 2);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    e.ids.push_back(tokens[i].id);
    e.tokens.push_back(std::move(tokens[i].value));
    e.type_ids.push_back(0);
    e.offsets.emplace_back(tokens[i].offsets.start, tokens[i].offsets.end);
    e.attention_mask.push_back(1);
    e.special_tokens_mask.push_back(special[i]);
  }
  if (im.post) im.post->process(e, text, add_special_tokens);

  if (im.padding) {
    std::size_t target = im.padding->fixed.value_or(e.size());
    if (im.padding->multiple_of > 0 && target % im.padding->multiple_of != 0)
      target += im.padding->multiple_of - target % im.padding->multiple_of;
    if (target > e.size()) {
      const std::size_t n = target - e.size();
      auto put = [&](auto& v, auto value) { v.insert(im.padding->left ? v.begin() : v.end(), n, value); };
      put(e.ids, im.padding->pad_id);
      put(e.tokens, im.padding->pad_token);
      put(e.type_ids, im.padding->pad_type_id);
      put(e.offsets, std::pair<std::size_t, std::size_t>{0, 0});
      put(e.attention_mask, std::uint8_t{0});
      put(e.special_tokens_mask, std::uint8_t{1});
    }
  }
  return e;
}

std::pair<std::size_t, std::size_t> Tokenizer::special_tokens_around_single() const {
  return impl_->post ? impl_->post->added_around_single() : std::pair<std::size_t, std::size_t>{0, 0};
}

const std::optional<Truncation>& Tokenizer::truncation() const { return truncation_; }
void Tokenizer::disable_truncation() { truncation_.reset(); }

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  for (const auto& a : impl_->added)
    if (a.content == token) return a.id;
  return impl_->model->token_to_id(token);
}

std::size_t Tokenizer::vocab_size() const { return impl_->model->vocab_size(); }

}  // namespace vistrel::redact::tokenizer
