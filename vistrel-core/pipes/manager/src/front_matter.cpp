#include "front_matter.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "vistrel/core/utf8.hpp"

namespace vistrel::pipes::detail {

namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

PipeMdError yaml_error(std::string message) { return PipeMdError{PipeMdErrorKind::yaml, {}, std::move(message)}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

double to_double(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: the exponent's sign tells which.
    const auto e = s.find_first_of("eE");
    v = (e != std::string_view::npos && s.substr(e + 1).starts_with('-')) ? 0.0
                                                                          : std::numeric_limits<double>::infinity();
  }
  (void)ptr;
  return negative ? -v : v;
}

// Digits in `base` into an unsigned value; a value past 64 bits becomes a float.
TypedScalar unsigned_number(std::string_view digits, int base) {
  TypedScalar t;
  std::uint64_t u = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) {
    t.kind = ScalarKind::unsigned_integer;
    t.u = u;
    return t;
  }
  double d = 0;
  for (char c : digits) {
    const int v = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    d = d * base + v;
  }
  t.kind = ScalarKind::floating;
  t.f = d;
  return t;
}

// The YAML 1.2 core schema's reading of a plain scalar.
TypedScalar resolve_plain(std::string_view s) {
  TypedScalar t;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return t;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    t.kind = ScalarKind::boolean;
    t.boolean = s.front() == 't' || s.front() == 'T';
    return t;
  }
  if (s.size() > 2 && s.starts_with("0o") && all_of(s.substr(2), "01234567")) return unsigned_number(s.substr(2), 8);
  if (s.size() > 2 && s.starts_with("0x") && all_of(s.substr(2), "0123456789abcdefABCDEF")) {
    return unsigned_number(s.substr(2), 16);
  }
  {
    const bool signed_text = s.front() == '-' || s.front() == '+';
    const std::string_view digits = signed_text ? s.substr(1) : s;
    if (all_of(digits, "0123456789")) {
      if (s.front() != '-') return unsigned_number(digits, 10);
      std::int64_t i = 0;
      const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      if (ec == std::errc() && ptr == s.data() + s.size()) {
        if (i == 0) {
          t.kind = ScalarKind::unsigned_integer;
          return t;
        }
        t.kind = ScalarKind::signed_integer;
        t.i = i;
        return t;
      }
      t.kind = ScalarKind::floating;
      t.f = to_double(s);
      return t;
    }
  }
  if (is_core_float(s)) {
    t.kind = ScalarKind::floating;
    t.f = to_double(s);
    return t;
  }
  {
    std::string_view r = s;
    bool negative = false;
    if (r.front() == '-' || r.front() == '+') {
      negative = r.front() == '-';
      r.remove_prefix(1);
    }
    if (r == ".inf" || r == ".Inf" || r == ".INF") {
      t.kind = ScalarKind::floating;
      t.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return t;
    }
    if (r.size() == s.size() && (s == ".nan" || s == ".NaN" || s == ".NAN")) {
      t.kind = ScalarKind::floating;
      t.f = std::numeric_limits<double>::quiet_NaN();
      return t;
    }
  }
  t.kind = ScalarKind::string;
  t.text = std::string(s);
  return t;
}

// yaml-cpp reads the escapes \N and \_ of double-quoted scalars as the single bytes 0x85 and
// 0xA0 instead of U+0085 and U+00A0 in UTF-8. The front matter is checked to be UTF-8 before
// it is read, so such a lone byte can only come from those escapes.
std::string scalar_text(const std::string& raw) {
  if (core::is_valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t bad = 0;
    if (const std::size_t len = core::utf8_sequence_length(raw, i, bad); len > 0) {
      out.append(raw, i, len);
      i += len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(raw[i]);
    out += byte == 0x85 ? "\xC2\x85" : byte == 0xA0 ? "\xC2\xA0" : "\xEF\xBF\xBD";
    i += (byte == 0x85 || byte == 0xA0) ? 1 : std::max<std::size_t>(bad, 1);
  }
  return out;
}

struct EventBudget {};
struct SecondDocument {
  YAML::Mark mark;
};

// Builds the first document's tree and stops at the first event of a second one.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(YamlDocument& doc) : doc_(doc) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ == 2) throw SecondDocument{mark};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(YamlNode::Kind::null, mark, {}, anchor));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (anchor >= anchors_.size() || anchors_[anchor] == nullptr) {
      throw YAML::ParserException(mark, "unknown anchor");
    }
    bump();
    add(*anchors_[anchor]);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode& n = make(YamlNode::Kind::scalar, mark, tag, anchor);
    n.text = scalar_text(value);
    add(n);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    YamlNode& n = make(YamlNode::Kind::sequence, mark, tag, anchor);
    add(n);
    stack_.push_back(&n);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    YamlNode& n = make(YamlNode::Kind::map, mark, tag, anchor);
    add(n);
    stack_.push_back(&n);
    keys_.push_back(nullptr);
  }
  void OnMapEnd() override {
    stack_.pop_back();
    keys_.pop_back();
  }

 private:
  void bump() {
    if (++events_ > 2 * kMaxYamlNodes + 4) throw EventBudget{};
  }
  YamlNode& make(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    bump();
    YamlNode& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.mark = mark;
    n.tag = tag;
    if (anchor != YAML::NullAnchor) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &n;
    }
    return n;
  }
  // Into the open collection: a sequence's next item, a map's next key or value.
  void add(const YamlNode& n) {
    if (stack_.empty()) {
      if (doc_.root == nullptr) doc_.root = &n;
      return;
    }
    YamlNode& parent = *stack_.back();
    if (parent.kind == YamlNode::Kind::sequence) {
      parent.items.emplace_back(n);
      return;
    }
    const YamlNode*& key = keys_.back();
    if (key == nullptr) {
      key = &n;
    } else {
      parent.pairs.push_back({*key, n});
      key = nullptr;
    }
  }

  YamlDocument& doc_;
  std::vector<YamlNode*> stack_;
  std::vector<const YamlNode*> keys_;  // the pending key of each open map
  std::vector<const YamlNode*> anchors_;
  int documents_ = 0;
  std::size_t events_ = 0;
};

struct TreeCheck {
  std::size_t visits = 0;

  std::expected<void, PipeMdError> check(const YamlNode& node, int depth) {
    if (++visits > kMaxYamlNodes) {
      return std::unexpected(
          yaml_error(fmt::format("front matter expands to more than {} YAML nodes (aliases)", kMaxYamlNodes)));
    }
    if (depth > kMaxYamlDepth) {
      return std::unexpected(
          yaml_error(fmt::format("front matter nests deeper than {} levels {}", kMaxYamlDepth, position(node.Mark()))));
    }
    if (node.IsMap()) {
      std::unordered_set<std::string> seen;
      for (const auto& kv : node.pairs) {
        if (kv.first.IsScalar() && !seen.insert(kv.first.Scalar()).second) {
          return std::unexpected(
              yaml_error(fmt::format("duplicate key `{}` {}", kv.first.Scalar(), position(kv.first.Mark()))));
        }
        if (auto r = check(kv.first, depth + 1); !r) return r;
        if (auto r = check(kv.second, depth + 1); !r) return r;
      }
    } else if (node.IsSequence()) {
      for (const YamlNode& item : node.items) {
        if (auto r = check(item, depth + 1); !r) return r;
      }
    }
    return {};
  }
};

}  // namespace

std::string position(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return {};
  return fmt::format("at line {}, column {}", mark.line + 1, mark.column + 1);
}

std::expected<TypedScalar, PipeMdError> type_scalar(const YamlNode& node) {
  TypedScalar t;
  if (node.IsNull()) return t;
  if (!node.IsScalar()) {
    t.kind = ScalarKind::collection;
    return t;
  }
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  if (tag == "?") return resolve_plain(text);
  if (!tag.starts_with(kTagPrefix) || tag == "tag:yaml.org,2002:str") {
    // Quoted and block scalars ("!"), !!str, and tags of no meaning here are strings.
    t.kind = ScalarKind::string;
    t.text = text;
    return t;
  }
  const std::string_view type = std::string_view(tag).substr(kTagPrefix.size());
  TypedScalar r = resolve_plain(text);
  const auto tag_error = [&] {
    return std::unexpected(yaml_error(fmt::format("invalid !!{} value \"{}\" {}", type, text, position(node.Mark()))));
  };
  if (type == "bool") {
    if (r.kind != ScalarKind::boolean) return tag_error();
  } else if (type == "int") {
    if (r.kind != ScalarKind::unsigned_integer && r.kind != ScalarKind::signed_integer) return tag_error();
  } else if (type == "float") {
    if (r.kind == ScalarKind::unsigned_integer) {
      r.f = static_cast<double>(r.u);
    } else if (r.kind == ScalarKind::signed_integer) {
      r.f = static_cast<double>(r.i);
    } else if (r.kind != ScalarKind::floating) {
      return tag_error();
    }
    r.kind = ScalarKind::floating;
  } else if (type == "null") {
    if (r.kind != ScalarKind::null) return tag_error();
  } else {
    r = TypedScalar{};
    r.kind = ScalarKind::string;
    r.text = text;
  }
  return r;
}

std::string describe(const YamlNode& node) {
  if (node.IsSequence()) return "a sequence";
  if (node.IsMap()) return "a map";
  auto t = type_scalar(node);
  if (!t) return "an invalid value";
  switch (t->kind) {
    case ScalarKind::null:
      return "null";
    case ScalarKind::boolean:
      return fmt::format("boolean `{}`", t->boolean);
    case ScalarKind::unsigned_integer:
      return fmt::format("integer `{}`", t->u);
    case ScalarKind::signed_integer:
      return fmt::format("integer `{}`", t->i);
    case ScalarKind::floating:
      return fmt::format("floating point `{}`", t->f);
    case ScalarKind::string:
      return fmt::format("string \"{}\"", t->text);
    case ScalarKind::collection:
      break;
  }
  return "a collection";
}

std::expected<std::unique_ptr<YamlDocument>, PipeMdError> load_front_matter(std::string_view text) {
  // yaml-cpp takes stray bytes as they are and its writer replaces them, so a value would come
  // back changed: the front matter must be UTF-8 text.
  for (std::size_t i = 0, line = 1, column = 1; i < text.size();) {
    std::size_t bad = 0;
    const std::size_t len = core::utf8_sequence_length(text, i, bad);
    if (len == 0) {
      return std::unexpected(
          yaml_error(fmt::format("front matter is not valid UTF-8 at line {}, column {}", line, column)));
    }
    // YAML streams hold no C0 control characters but tab and line breaks (escapes in quoted
    // scalars can still write them); yaml-cpp misreads a raw NUL. DEL stays: yaml-cpp's writer
    // leaves it raw.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      return std::unexpected(yaml_error(
          fmt::format("front matter holds the control character 0x{:02x} at line {}, column {}", byte, line, column)));
    }
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    i += len;
  }
  auto doc = std::make_unique<YamlDocument>();
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(*doc);
    if (!parser.HandleNextDocument(builder)) return std::unexpected(yaml_error("front matter holds no YAML document"));
    // A second document fails at its first event; yaml-cpp reads some malformed texts as
    // endless empty documents.
    parser.HandleNextDocument(builder);
  } catch (const SecondDocument& second) {
    return std::unexpected(
        yaml_error(fmt::format("front matter holds a second YAML document {}", position(second.mark))));
  } catch (const YAML::Exception& e) {
    std::string where = position(e.mark);
    return std::unexpected(yaml_error(where.empty() ? e.msg : fmt::format("{} {}", e.msg, where)));
  } catch (const EventBudget&) {
    return std::unexpected(yaml_error(fmt::format("front matter has more than {} YAML nodes", kMaxYamlNodes)));
  } catch (const std::exception& e) {
    return std::unexpected(yaml_error(e.what()));
  }
  if (doc->root == nullptr) return std::unexpected(yaml_error("front matter holds no YAML document"));
  const YamlNode& root = *doc->root;
  if (!root.IsMap()) {
    return std::unexpected(yaml_error(fmt::format("front matter must be a YAML mapping, found {}", describe(root))));
  }
  TreeCheck check;
  if (auto r = check.check(root, 0); !r) return std::unexpected(r.error());
  return doc;
}

std::expected<std::string, PipeMdError> mapping_key(const YamlNode& key) {
  if (key.IsScalar()) return key.Scalar();
  return std::unexpected(
      yaml_error(fmt::format("mapping keys must be strings, found {} {}",
                             key.IsNull() ? std::string("null") : describe(key), position(key.Mark()))));
}

std::expected<nlohmann::json, PipeMdError> to_json(const YamlNode& node) {
  if (node.IsMap()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& kv : node.pairs) {
      auto key = mapping_key(kv.first);
      if (!key) return std::unexpected(key.error());
      auto value = to_json(kv.second);
      if (!value) return std::unexpected(value.error());
      o[*key] = std::move(*value);
    }
    return o;
  }
  if (node.IsSequence()) {
    nlohmann::json a = nlohmann::json::array();
    for (const YamlNode& item : node.items) {
      auto value = to_json(item);
      if (!value) return std::unexpected(value.error());
      a.push_back(std::move(*value));
    }
    return a;
  }
  auto t = type_scalar(node);
  if (!t) return std::unexpected(t.error());
  switch (t->kind) {
    case ScalarKind::boolean:
      return nlohmann::json(t->boolean);
    case ScalarKind::unsigned_integer:
      return nlohmann::json(t->u);
    case ScalarKind::signed_integer:
      return nlohmann::json(t->i);
    case ScalarKind::floating:
      return nlohmann::json(t->f);
    case ScalarKind::string:
      return nlohmann::json(std::move(t->text));
    case ScalarKind::null:
    case ScalarKind::collection:
      break;
  }
  return nlohmann::json(nullptr);
}

bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return true;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  // NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR break lines in YAML 1.1; a BOM starts a stream.
  for (std::string_view seq : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"}) {
    if (s.find(seq) != std::string_view::npos) return true;
  }
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if (s.starts_with("...")) return true;  // a document end marker at the start of a line
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos || s.back() == ':') return true;
  static constexpr std::string_view kWords[] = {
      "y",     "Y",     "yes", "Yes", "YES", "n",   "N",   "no",  "No", "NO",   "true", "True", "TRUE", "false",
      "False", "FALSE", "on",  "On",  "ON",  "off", "Off", "OFF", "~",  "null", "Null", "NULL", "<<",   "="};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  std::string_view r = s;
  if (r.front() == '+' || r.front() == '-') r.remove_prefix(1);
  if (r.empty()) return false;
  if (r.size() > 2 && r[0] == '0' && (r[1] == 'x' || r[1] == 'o' || r[1] == 'b') &&
      all_of(r.substr(2), "0123456789abcdefABCDEF_")) {
    return true;
  }
  if (r == ".inf" || r == ".Inf" || r == ".INF" || r == ".nan" || r == ".NaN" || r == ".NAN") return true;
  // Decimal, 1.1 underscores and base-60 ("1:30"), exponents ("1e3"), dates ("2026-01-01").
  if ((is_digit(r.front()) || (r.front() == '.' && r.size() > 1 && is_digit(r[1]))) && all_of(r, "0123456789_.:eE+-")) {
    return true;
  }
  // 1.1 timestamps: YYYY-M[M]-D[D] with whatever follows.
  if (s.size() >= 8 && is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && is_digit(s[3]) && s[4] == '-') {
    return true;
  }
  return false;
}

}  // namespace vistrel::pipes::detail
