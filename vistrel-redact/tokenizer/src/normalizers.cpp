// Normalizers. Each rewrites a piece and keeps, for every byte it writes, the original range of
// the character (or, where Unicode composition fuses characters, of the characters) it came from.
#include <algorithm>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "components.hpp"

namespace vistrel::redact::tokenizer::detail {
namespace {

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    for (const auto& n : parts_) VISTREL_TRY_VOID(n->normalize(p));
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

void lower_char(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED)) {
    out.push_back(c);
    return;
  }
  // Full case mapping of the character alone (İ becomes two characters).
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < s.length();) {
    const UChar32 r = s.char32At(i);
    out.push_back(static_cast<char32_t>(r));
    i += U16_LENGTH(r);
  }
}

class LowercaseNormalizer final : public Normalizer {
 public:
  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    map_chars(p, lower_char);
    return {};
  }
};

class StripAccentsNormalizer final : public Normalizer {
 public:
  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    map_chars(p, [](char32_t c, std::u32string& out) {
      if (!is_nonspacing_mark(c)) out.push_back(c);
    });
    return {};
  }
};

enum class Form : std::uint8_t { nfc, nfd, nfkc, nfkd };

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(const icu::Normalizer2* n) : n_(n) {}

  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    UErrorCode err = U_ZERO_ERROR;
    if (n_->isNormalized(icu::UnicodeString::fromUTF8(p.text), err) && U_SUCCESS(err)) return {};
    const std::vector<Char> cs = chars_of(p.text);
    Piece out;
    out.token = p.token;
    std::size_t i = 0;
    while (i < cs.size()) {
      std::size_t j = i + 1;
      while (j < cs.size() && !n_->hasBoundaryBefore(static_cast<UChar32>(cs[j].cp))) ++j;
      const std::size_t a = cs[i].pos, b = cs[j - 1].pos + cs[j - 1].len;
      const std::string_view seg = std::string_view(p.text).substr(a, b - a);
      if (j == i + 1 && unchanged(cs[i].cp)) {
        out.text.append(seg);
        out.align.insert(out.align.end(), p.align.begin() + static_cast<std::ptrdiff_t>(a),
                         p.align.begin() + static_cast<std::ptrdiff_t>(b));
        i = j;
        continue;
      }
      const std::string norm = run(seg);
      if (norm == seg) {
        out.text.append(seg);
        out.align.insert(out.align.end(), p.align.begin() + static_cast<std::ptrdiff_t>(a),
                         p.align.begin() + static_cast<std::ptrdiff_t>(b));
      } else if (!per_char(p, cs, i, j, norm, out)) {
        Span whole{p.align[a].start, p.align[a].end};
        for (std::size_t k = a; k < b; ++k) {
          whole.start = std::min(whole.start, p.align[k].start);
          whole.end = std::max(whole.end, p.align[k].end);
        }
        out.text.append(norm);
        out.align.insert(out.align.end(), norm.size(), whole);
      }
      i = j;
    }
    p = std::move(out);
    return {};
  }

 private:
  // A character alone that every form leaves as it is (most of any text).
  bool unchanged(char32_t c) const {
    if (c < 0x80) return true;
    UErrorCode err = U_ZERO_ERROR;
    const auto q = n_->quickCheck(icu::UnicodeString(static_cast<UChar32>(c)), err);
    return U_SUCCESS(err) && q == UNORM_YES;
  }

  std::string run(std::string_view s) const {
    UErrorCode err = U_ZERO_ERROR;
    icu::UnicodeString r =
        n_->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))), err);
    return U_SUCCESS(err) ? to_utf8(r) : std::string(s);
  }

  // When the segment normalises character by character to the same text, each character keeps
  // its own range (a decomposed "é" maps to the "é", not to the whole run of marks).
  bool per_char(const Piece& p, const std::vector<Char>& cs, std::size_t i, std::size_t j, const std::string& norm,
                Piece& out) const {
    std::vector<std::string> parts;
    std::string joined;
    for (std::size_t k = i; k < j; ++k) {
      parts.push_back(run(std::string_view(p.text).substr(cs[k].pos, cs[k].len)));
      joined += parts.back();
    }
    if (joined != norm) return false;
    for (std::size_t k = i; k < j; ++k) {
      out.text += parts[k - i];
      out.align.insert(out.align.end(), parts[k - i].size(), p.align[cs[k].pos]);
    }
    return true;
  }

  const icu::Normalizer2* n_;
};

std::expected<const icu::Normalizer2*, TokenizerError> icu_form(Form f) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (f) {
    case Form::nfc:
      n = icu::Normalizer2::getNFCInstance(err);
      break;
    case Form::nfd:
      n = icu::Normalizer2::getNFDInstance(err);
      break;
    case Form::nfkc:
      n = icu::Normalizer2::getNFKCInstance(err);
      break;
    case Form::nfkd:
      n = icu::Normalizer2::getNFKDInstance(err);
      break;
  }
  if (U_FAILURE(err) || !n)
    return std::unexpected(
        TokenizerError{TokenizerErrorKind::invalid, fmt::format("ICU normalizer: {}", u_errorName(err))});
  return n;
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower, std::unique_ptr<Normalizer> nfd)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower), nfd_(std::move(nfd)) {}

  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    if (clean_)
      map_chars(p, [](char32_t c, std::u32string& out) {
        if (c == 0 || c == 0xFFFD || is_control(c)) return;
        out.push_back(is_whitespace(c) ? U' ' : c);
      });
    if (chinese_)
      map_chars(p, [](char32_t c, std::u32string& out) {
        if (is_chinese_char(c)) {
          out.append({U' ', c, U' '});
        } else {
          out.push_back(c);
        }
      });
    if (strip_) {
      VISTREL_TRY_VOID(nfd_->normalize(p));
      map_chars(p, [](char32_t c, std::u32string& out) {
        if (!is_nonspacing_mark(c)) out.push_back(c);
      });
    }
    if (lower_) map_chars(p, lower_char);
    return {};
  }

 private:
  bool clean_, chinese_, strip_, lower_;
  std::unique_ptr<Normalizer> nfd_;
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    const std::vector<Char> cs = chars_of(p.text);
    std::size_t i = 0, j = cs.size();
    if (left_)
      while (i < j && is_whitespace(cs[i].cp)) ++i;
    if (right_)
      while (j > i && is_whitespace(cs[j - 1].cp)) --j;
    const std::size_t a = i < cs.size() ? cs[i].pos : p.text.size();
    const std::size_t b = j > 0 && j > i ? cs[j - 1].pos + cs[j - 1].len : a;
    Piece out = p.slice(a, b);
    out.token = p.token;
    p = std::move(out);
    return {};
  }

 private:
  bool left_, right_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(std::shared_ptr<const Pattern> pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    VISTREL_TRY(auto matches, find_matches(*pattern_, p.text));
    if (matches.empty()) return {};
    Piece out;
    out.token = p.token;
    std::size_t at = 0;
    for (const auto& [a, b] : matches) {
      out.text.append(p.text, at, a - at);
      out.align.insert(out.align.end(), p.align.begin() + static_cast<std::ptrdiff_t>(at),
                       p.align.begin() + static_cast<std::ptrdiff_t>(a));
      out.text += content_;
      out.align.insert(out.align.end(), content_.size(), p.original(a, b));
      at = b;
    }
    out.text.append(p.text, at);
    out.align.insert(out.align.end(), p.align.begin() + static_cast<std::ptrdiff_t>(at), p.align.end());
    p = std::move(out);
    return {};
  }

 private:
  std::shared_ptr<const Pattern> pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::expected<void, TokenizerError> normalize(Piece& p) const override {
    if (p.text.empty()) return {};
    // The prefix stands for the first character.
    p.align.insert(p.align.begin(), prefix_.size(), p.align.front());
    p.text.insert(0, prefix_);
    return {};
  }

 private:
  std::string prefix_;
};

}  // namespace

std::expected<std::unique_ptr<Normalizer>, TokenizerError> make_normalizer(const Json& j) {
  if (!j.is_object()) return std::unexpected(json_error("a normalizer must be an object"));
  const std::string type = type_of(j);
  if (type == "Sequence") {
    VISTREL_TRY(auto parts,
                read_sequence<Normalizer>(j, "normalizers", [](const Json& n) { return make_normalizer(n); }));
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  for (const auto& [name, form] : {std::pair{"NFC", Form::nfc}, std::pair{"NFD", Form::nfd},
                                   std::pair{"NFKC", Form::nfkc}, std::pair{"NFKD", Form::nfkd}}) {
    if (type != name) continue;
    VISTREL_TRY(const auto* n, icu_form(form));
    return std::make_unique<UnicodeNormalizer>(n);
  }
  if (type == "BertNormalizer") {
    VISTREL_TRY(const bool clean, opt_bool(j, "clean_text", true));
    VISTREL_TRY(const bool chinese, opt_bool(j, "handle_chinese_chars", true));
    VISTREL_TRY(const bool lower, opt_bool(j, "lowercase", true));
    // Accents follow the lowercasing unless the file says otherwise.
    VISTREL_TRY(const bool strip, opt_bool(j, "strip_accents", lower));
    VISTREL_TRY(const auto* nfd, icu_form(Form::nfd));
    return std::make_unique<BertNormalizer>(clean, chinese, strip, lower, std::make_unique<UnicodeNormalizer>(nfd));
  }
  if (type == "Strip") {
    VISTREL_TRY(const bool left, opt_bool(j, "strip_left", true));
    VISTREL_TRY(const bool right, opt_bool(j, "strip_right", true));
    return std::make_unique<StripNormalizer>(left, right);
  }
  if (type == "Replace") {
    const auto it = j.find("pattern");
    if (it == j.end()) return std::unexpected(json_error("Replace needs a `pattern`"));
    VISTREL_TRY(auto pattern, make_pattern(*it));
    VISTREL_TRY(auto content, opt_string(j, "content", ""));
    return std::make_unique<ReplaceNormalizer>(std::move(pattern), std::move(content));
  }
  if (type == "Prepend") {
    VISTREL_TRY(auto prefix, opt_string(j, "prepend", ""));
    return std::make_unique<PrependNormalizer>(std::move(prefix));
  }
  return std::unexpected(unsupported("normalizer", type));
}

}  // namespace vistrel::redact::tokenizer::detail
