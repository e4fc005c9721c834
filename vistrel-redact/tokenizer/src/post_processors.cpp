// Post-processors: the special tokens around a sequence, and the byte-level offset trimming.
#include <fmt/format.h>

#include "components.hpp"

namespace vistrel::redact::tokenizer::detail {
namespace {

struct Special {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
  std::uint32_t type_id = 0;
};

void append_special(Encoding& e, const Special& s) {
  for (std::size_t i = 0; i < s.ids.size(); ++i) {
    e.ids.push_back(s.ids[i]);
    e.tokens.push_back(i < s.tokens.size() ? s.tokens[i] : std::string());
    e.type_ids.push_back(s.type_id);
    e.offsets.emplace_back(0, 0);
    e.attention_mask.push_back(1);
    e.special_tokens_mask.push_back(1);
  }
}

std::size_t count(const std::vector<Special>& v) {
  std::size_t n = 0;
  for (const Special& s : v) n += s.ids.size();
  return n;
}

// The single sequence between `before` and `after`.
void wrap(Encoding& e, const std::vector<Special>& before, const std::vector<Special>& after, std::uint32_t type_id) {
  Encoding out;
  const std::size_t n = e.size() + count(before) + count(after);
  out.ids.reserve(n);
  out.tokens.reserve(n);
  out.type_ids.reserve(n);
  out.offsets.reserve(n);
  out.attention_mask.reserve(n);
  out.special_tokens_mask.reserve(n);
  for (const Special& s : before) append_special(out, s);
  for (std::size_t i = 0; i < e.size(); ++i) {
    out.ids.push_back(e.ids[i]);
    out.tokens.push_back(std::move(e.tokens[i]));
    out.type_ids.push_back(type_id);
    out.offsets.push_back(e.offsets[i]);
    out.attention_mask.push_back(e.attention_mask[i]);
    out.special_tokens_mask.push_back(e.special_tokens_mask[i]);
  }
  for (const Special& s : after) append_special(out, s);
  e = std::move(out);
}

// Moves each token's range in past the spaces its byte-level text starts or ends with.
void trim_offsets(Encoding& e, std::string_view original) {
  constexpr std::string_view kSpace = "\u0120";
  for (std::size_t i = 0; i < e.size(); ++i) {
    if (e.special_tokens_mask[i]) continue;
    std::string_view t = e.tokens[i];
    auto& [a, b] = e.offsets[i];
    for (; t.starts_with(kSpace) && a < b && original[a] == ' '; t.remove_prefix(kSpace.size())) ++a;
    for (; t.ends_with(kSpace) && b > a && original[b - 1] == ' '; t.remove_suffix(kSpace.size())) --b;
  }
}

class TemplatePost final : public PostProcessor {
 public:
  TemplatePost(std::vector<Special> before, std::vector<Special> after, std::uint32_t type_id)
      : before_(std::move(before)), after_(std::move(after)), type_id_(type_id) {}
  void process(Encoding& e, std::string_view, bool add_special) const override {
    if (add_special) wrap(e, before_, after_, type_id_);
  }
  std::pair<std::size_t, std::size_t> added_around_single() const override { return {count(before_), count(after_)}; }

 private:
  std::vector<Special> before_, after_;
  std::uint32_t type_id_;
};

class ByteLevelPost final : public PostProcessor {
 public:
  explicit ByteLevelPost(bool trim) : trim_(trim) {}
  void process(Encoding& e, std::string_view original, bool) const override {
    if (trim_) trim_offsets(e, original);
  }
  std::pair<std::size_t, std::size_t> added_around_single() const override { return {0, 0}; }

 private:
  bool trim_;
};

// BertProcessing and RobertaProcessing: one token on each side, Roberta trimming offsets too.
class ClsSepPost final : public PostProcessor {
 public:
  ClsSepPost(Special cls, Special sep, bool trim) : cls_(std::move(cls)), sep_(std::move(sep)), trim_(trim) {}
  void process(Encoding& e, std::string_view original, bool add_special) const override {
    if (trim_) trim_offsets(e, original);
    if (add_special) wrap(e, {cls_}, {sep_}, 0);
  }
  std::pair<std::size_t, std::size_t> added_around_single() const override { return {1, 1}; }

 private:
  Special cls_, sep_;
  bool trim_;
};

class SequencePost final : public PostProcessor {
 public:
  explicit SequencePost(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  void process(Encoding& e, std::string_view original, bool add_special) const override {
    for (const auto& p : parts_) p->process(e, original, add_special);
  }
  std::pair<std::size_t, std::size_t> added_around_single() const override {
    std::pair<std::size_t, std::size_t> n{0, 0};
    for (const auto& p : parts_) {
      const auto [a, b] = p->added_around_single();
      n.first += a;
      n.second += b;
    }
    return n;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

std::expected<std::uint32_t, TokenizerError> to_u32(const Json& v, std::string_view what) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected(json_error(fmt::format("{} must be an unsigned 32-bit integer", what)));
  return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

// ["[CLS]", 101]
std::expected<Special, TokenizerError> read_pair(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_string())
    return std::unexpected(json_error(fmt::format("`{}` must be [token, id]", key)));
  VISTREL_TRY(const auto id, to_u32((*it)[1], key));
  return Special{{id}, {(*it)[0].get<std::string>()}, 0};
}

std::expected<std::unique_ptr<PostProcessor>, TokenizerError> make_template(const Json& j) {
  const auto single = j.find("single");
  if (single == j.end() || !single->is_array()) return std::unexpected(json_error("`single` must be an array"));
  const auto specials = j.find("special_tokens");
  std::vector<Special> before, after;
  std::uint32_t seq_type = 0;
  bool seen_sequence = false;
  for (const auto& item : *single) {
    if (!item.is_object() || item.size() != 1) return std::unexpected(json_error("a template item must be one object"));
    const std::string kind = item.begin().key();
    const Json& body = item.begin().value();
    if (!body.is_object()) return std::unexpected(json_error("a template item must be an object"));
    std::uint32_t type_id = 0;
    if (const auto t = body.find("type_id"); t != body.end()) {
      VISTREL_TRY(type_id, to_u32(*t, "type_id"));
    }
    if (kind == "Sequence") {
      seen_sequence = true;
      seq_type = type_id;
      continue;
    }
    if (kind != "SpecialToken") return std::unexpected(unsupported("template item", kind));
    const auto id = body.find("id");
    if (id == body.end() || !id->is_string()) return std::unexpected(json_error("a special token needs an `id`"));
    const std::string name = id->get<std::string>();
    if (specials == j.end() || !specials->is_object() || !specials->contains(name))
      return std::unexpected(TokenizerError{TokenizerErrorKind::invalid,
                                            fmt::format("template names `{}`, which is not a special token", name)});
    const Json& def = (*specials)[name];
    const auto ids = def.find("ids");
    if (ids == def.end() || !ids->is_array()) return std::unexpected(json_error("a special token needs `ids`"));
    Special s;
    s.type_id = type_id;
    for (const auto& v : *ids) {
      VISTREL_TRY(const auto x, to_u32(v, "a special token id"));
      s.ids.push_back(x);
    }
    if (const auto toks = def.find("tokens"); toks != def.end() && toks->is_array())
      for (const auto& t : *toks) s.tokens.push_back(t.is_string() ? t.get<std::string>() : std::string());
    (seen_sequence ? after : before).push_back(std::move(s));
  }
  if (!seen_sequence) return std::unexpected(json_error("the `single` template has no Sequence"));
  return std::make_unique<TemplatePost>(std::move(before), std::move(after), seq_type);
}

}  // namespace

std::expected<std::unique_ptr<PostProcessor>, TokenizerError> make_post_processor(const Json& j) {
  if (!j.is_object()) return std::unexpected(json_error("a post-processor must be an object"));
  const std::string type = type_of(j);
  if (type == "TemplateProcessing") return make_template(j);
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    VISTREL_TRY(auto sep, read_pair(j, "sep"));
    VISTREL_TRY(auto cls, read_pair(j, "cls"));
    bool trim = false;
    if (type == "RobertaProcessing") {
      VISTREL_TRY(trim, opt_bool(j, "trim_offsets", true));
    }
    return std::make_unique<ClsSepPost>(std::move(cls), std::move(sep), trim);
  }
  if (type == "ByteLevel") {
    VISTREL_TRY(const bool trim, opt_bool(j, "trim_offsets", true));
    return std::make_unique<ByteLevelPost>(trim);
  }
  if (type == "Sequence") {
    VISTREL_TRY(auto parts,
                read_sequence<PostProcessor>(j, "processors", [](const Json& n) { return make_post_processor(n); }));
    return std::make_unique<SequencePost>(std::move(parts));
  }
  return std::unexpected(unsupported("post-processor", type));
}

}  // namespace vistrel::redact::tokenizer::detail
