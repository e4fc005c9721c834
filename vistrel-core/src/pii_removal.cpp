#include "vistrel/core/pii_removal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "vistrel/runtime/log.hpp"

namespace vistrel::core::pii_removal {

namespace {

constexpr std::string_view kTarget = "vistrel_core::pii_removal";
constexpr std::uint32_t kDefaultMatchLimit = 10'000'000;

// Cheap facts about a text, gathered in one scan, that let the set skip entries which cannot
// match. Every test here must be implied by its entry's expression.
struct Profile {
  std::string_view text;
  std::array<bool, 256> has{};
  bool ascii_digit = false;
  bool non_ascii = false;
  bool fold_special = false;  // U+017F or U+212A: case-fold to ASCII 's' / 'k' under (?i)
  mutable std::string lower;
  mutable bool lowered = false;

  explicit Profile(std::string_view t) : text(t) {
    for (unsigned char c : t) has[c] = true;
    for (unsigned char c = '0'; c <= '9'; ++c) ascii_digit = ascii_digit || has[c];
    for (int c = 0x80; c < 0x100; ++c) non_ascii = non_ascii || has[static_cast<std::size_t>(c)];
    if (has[0xC5] || has[0xE2])
      fold_special = t.find("\xC5\xBF") != std::string_view::npos || t.find("\xE2\x84\xAA") != std::string_view::npos;
  }

  std::string_view folded() const {
    if (!lowered) {
      lower.assign(text);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      lowered = true;
    }
    return lower;
  }
};

struct Prefilter {
  std::string_view bytes;                 // every one of these bytes occurs
  bool digit = false;                     // a Unicode \d can occur
  bool ascii_digit = false;               // an ASCII digit occurs
  std::array<std::string_view, 7> any{};  // one of these occurs (none given: no literal test)
  bool caseless = false;                  // `any` compared ASCII-case-insensitively (lower-case literals)
  bool or_non_ascii = false;              // `any` also passes when the text has non-ASCII bytes
  // Earliest offset at which a match can start (npos: none can); searches begin there.
  std::size_t (*hint)(std::string_view text) = nullptr;

  bool may_match(const Profile& p) const {
    for (unsigned char c : bytes)
      if (!p.has[c]) return false;
    if (ascii_digit && !p.ascii_digit) return false;
    if (digit && !p.ascii_digit && !p.non_ascii) return false;
    if (any[0].empty()) return true;
    if (or_non_ascii && p.non_ascii) return true;
    if (caseless && p.fold_special) return true;
    std::string_view hay = caseless ? p.folded() : p.text;
    for (std::string_view lit : any)
      if (!lit.empty() && hay.find(lit) != std::string_view::npos) return true;
    return false;
  }
};

constexpr bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// DISCORD_TOKEN starts 24 ASCII bytes before a "." that has 6 token characters and a "." after it.
std::size_t discord_hint(std::string_view t) {
  for (std::size_t i = t.find('.', 24); i != std::string_view::npos; i = t.find('.', i + 1)) {
    if (i + 7 >= t.size()) return std::string_view::npos;
    if (t[i + 7] != '.') continue;
    bool ok = true;
    for (std::size_t k = i + 1; k < i + 7 && ok; ++k) ok = token_char(t[k]);
    if (ok) return i - 24;
  }
  return std::string_view::npos;
}

// MAILCHIMP_KEY starts 32 hex digits (ASCII) before "-us".
std::size_t mailchimp_hint(std::string_view t) {
  const std::size_t i = t.find("-us", 32);
  return i == std::string_view::npos ? i : i - 32;
}

struct EntrySource {
  std::string_view label;
  std::string_view placeholder;
  std::string_view expression;
  std::string_view reference;  // empty: same as expression
  Prefilter prefilter;
};

// The pattern table. Where `reference` is set, `expression` is a result-equivalent rewrite that
// stays linear on hostile input under PCRE2's backtracking (or, for 7-10, a deliberate change).
const EntrySource kEntries[kPiiPatternCount] = {
    // Leading lookaheads named "guard" below only restate what the expression needs at its start
    // ("\d" is an ASCII digit or a non-ASCII character): a cheap class test that spares the
    // Unicode "\b" and "\d" checks at almost every position.
    {"CREDIT_CARD",
     "[CREDIT_CARD]",
     R"((?=[^\x00-\x2f\x3a-\x7f]{4})\b(?:\d{4}[-\s]?){3}\d{4}\b)",
     R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)",
     {.digit = true}},
    {"SSN",
     "[SSN]",
     R"((?=[^\x00-\x2f\x3a-\x7f]{3}-)\b\d{3}-\d{2}-\d{4}\b)",
     R"(\b\d{3}-\d{2}-\d{4}\b)",
     {.bytes = "-", .digit = true}},
    {"EMAIL", "[EMAIL]", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)", {}, {.bytes = "@."}},
    {"PHONE",
     "[PHONE]",
     R"(\+\d{1,3}[-.\s]?\(?[2-9]\d{2}\)?[-.\s]?\d{3}[-.\s]?\d{4}|\(?[2-9]\d{2}\)[-.\s]?\d{3}[-.\s]?\d{4}|[2-9]\d{2}[-.\s]\d{3}[-.\s]\d{4})",
     {},
     {.ascii_digit = true}},
    {"IP_ADDRESS",
     "[IP_ADDRESS]",
     R"((?=[0-9]{1,3}\.)\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)",
     R"(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)",
     {.bytes = ".", .ascii_digit = true}},
    // The header run is maximal either way ('.' is outside its class); skipping past it on
    // failure keeps "eyJ-eyJ-..." from being rescanned from every "eyJ".
    {"JWT_TOKEN",
     "[JWT_TOKEN]",
     R"(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)",
     R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)",
     {.any = {"eyJ"}}},
    // PEM blocks: the boundary line, the base64 body (lines of 16+ characters split by white
    // space or a JSON "\n", at most 256) and, when the END line follows, a short last line and it.
    {"PRIVATE_KEY",
     "[PRIVATE_KEY]",
     R"(-----BEGIN[A-Z\s]+PRIVATE KEY-----(?:(?:\s|\\n)++[A-Za-z0-9+/=]{16,}+){0,256}+(?:(?:\s|\\n)++(?:[A-Za-z0-9+/=]{1,15}+(?:\s|\\n)++)?-----END[A-Z\s]+PRIVATE KEY-----)?)",
     R"(-----BEGIN[A-Z\s]+PRIVATE KEY-----)",
     {.any = {"-----BEGIN"}}},
    {"PRIVATE_KEY",
     "[PRIVATE_KEY]",
     R"(-----BEGIN[A-Z\s]+SECRET-----(?:(?:\s|\\n)++[A-Za-z0-9+/=]{16,}+){0,256}+(?:(?:\s|\\n)++(?:[A-Za-z0-9+/=]{1,15}+(?:\s|\\n)++)?-----END[A-Z\s]+SECRET-----)?)",
     R"(-----BEGIN[A-Z\s]+SECRET-----)",
     {.any = {"-----BEGIN"}}},
    // User and password parts hold no white space: a URL has none, and without the exclusion a
    // "host:port" could swallow everything up to the next "@" several lines on.
    {"CONNECTION_STRING",
     "[CONNECTION_STRING]",
     R"((?i)(?:postgres|postgresql|mysql|mariadb|mongodb|mongodb\+srv|redis|rediss|amqp|amqps)://[^:\s]+:[^@\s]+@[^\s]+)",
     R"((?i)(?:postgres|postgresql|mysql|mariadb|mongodb|mongodb\+srv|redis|rediss|amqp|amqps)://[^:]+:[^@]+@[^\s]+)",
     {.bytes = "@", .any = {"://"}}},
    {"URL_WITH_CREDENTIALS",
     "[URL_WITH_CREDENTIALS]",
     R"([a-z][a-z0-9+.-]*://[^:\s]+:[^@\s]+@[^\s]+)",
     R"([a-z][a-z0-9+.-]*://[^:]+:[^@]+@[^\s]+)",
     {.bytes = "@", .any = {"://"}}},
    {"STRIPE_KEY",
     "[STRIPE_KEY]",
     R"(\b(?:[spr]k_(?:live|test)|whsec)_[A-Za-z0-9]{10,})",
     {},
     {.any = {"k_live_", "k_test_", "whsec_"}}},
    {"ANTHROPIC_KEY",
     "[ANTHROPIC_KEY]",
     R"(\bsk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_-]{40,})",
     {},
     {.any = {"sk-ant-"}}},
    {"OPENAI_KEY", "[OPENAI_KEY]", R"(\bsk-(?:proj-|svcacct-)?[A-Za-z0-9_-]{40,}\b)", {}, {.any = {"sk-"}}},
    {"GOOGLE_API_KEY", "[GOOGLE_API_KEY]", R"(\bAIza[A-Za-z0-9_-]{35}\b)", {}, {.any = {"AIza"}}},
    {"HUGGINGFACE_TOKEN", "[HUGGINGFACE_TOKEN]", R"(\bhf_[A-Za-z0-9]{34}\b)", {}, {.any = {"hf_"}}},
    {"GITHUB_TOKEN",
     "[GITHUB_TOKEN]",
     R"(\bgh[pousr]_[A-Za-z0-9]{36,40}\b)",
     {},
     {.any = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}}},
    {"CLOUDFLARE_TOKEN", "[CLOUDFLARE_TOKEN]", R"(\bv1\.0-[A-Za-z0-9_-]{40,}\b)", {}, {.any = {"v1.0-"}}},
    {"SUPABASE_KEY",
     "[SUPABASE_KEY]",
     R"(\bsb_(?:publishable|secret)_[A-Za-z0-9_-]{5,})",
     {},
     {.any = {"sb_publishable_", "sb_secret_"}}},
    {"SLACK_TOKEN",
     "[SLACK_TOKEN]",
     R"(\bxox[abposr]-[A-Za-z0-9-]{10,})",
     {},
     {.any = {"xoxa-", "xoxb-", "xoxp-", "xoxo-", "xoxs-", "xoxr-"}}},
    {"DISCORD_TOKEN",
     "[DISCORD_TOKEN]",
     R"(\b[A-Za-z0-9_-]{24}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27})",
     {},
     {.bytes = ".", .hint = discord_hint}},
    {"GITLAB_TOKEN",
     "[GITLAB_TOKEN]",
     R"(\b(?:glpat|glcbt|gloas|glsoat)-[A-Za-z0-9_-]{20,})",
     {},
     {.any = {"glpat-", "glcbt-", "gloas-", "glsoat-"}}},
    {"NPM_TOKEN", "[NPM_TOKEN]", R"(\bnpm_[A-Za-z0-9]{36,})", {}, {.any = {"npm_"}}},
    {"PYPI_TOKEN", "[PYPI_TOKEN]", R"(\bpypi-[A-Za-z0-9_-]{50,})", {}, {.any = {"pypi-"}}},
    {"DIGITALOCEAN_TOKEN", "[DIGITALOCEAN_TOKEN]", R"(\bdop_v1_[A-Za-z0-9]{64})", {}, {.any = {"dop_v1_"}}},
    {"TELEGRAM_TOKEN",
     "[TELEGRAM_TOKEN]",
     R"((?=[^\x00-\x2f\x3a-\x7f]{8})\b\d{8,10}:[A-Za-z0-9_-]{35})",
     R"(\b\d{8,10}:[A-Za-z0-9_-]{35})",
     {.bytes = ":", .digit = true}},
    {"TWILIO_KEY", "[TWILIO_KEY]", R"(\bSK[A-Za-z0-9]{32})", {}, {.any = {"SK"}}},
    {"SENDGRID_KEY", "[SENDGRID_KEY]", R"(\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})", {}, {.any = {"SG."}}},
    {"MAILCHIMP_KEY",
     "[MAILCHIMP_KEY]",
     R"(\b[A-Fa-f0-9]{32}-us\d{1,2})",
     {},
     {.any = {"-us"}, .hint = mailchimp_hint}},
    {"AWS_KEY", "[AWS_KEY]", R"(\bAKIA[A-Z0-9]{16}\b)", {}, {.any = {"AKIA"}}},
    {"AWS_SECRET",
     "[AWS_SECRET]",
     R"((?i)(?:aws_secret|secret_access_key|aws_secret_access_key)\s*[=:]\s*[A-Za-z0-9/+=]{40})",
     {},
     {.any = {"aws_secret", "secret_access_key"}, .caseless = true}},
    {"AZURE_KEY",
     "[AZURE_KEY]",
     R"((?i)(?:azure|az)[_-]?(?:storage|account|key|secret|connection)[_-]?(?:key|string)?\s*[=:]\s*[A-Za-z0-9+/=]{40,})",
     {},
     {.any = {"az"}, .caseless = true}},
    {"GCP_KEY", "[GCP_KEY]", R"("private_key"\s*:\s*"-----BEGIN)", {}, {.any = {"\"private_key\""}}},
    {"GCP_KEY", "[GCP_KEY]", R"("private_key_id"\s*:\s*"[a-f0-9]{40}")", {}, {.any = {"\"private_key_id\""}}},
    {"GITHUB_TOKEN",
     "[GITHUB_TOKEN]",
     R"(\bgh[pousr]_[A-Za-z0-9]{36,})",
     {},
     {.any = {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}}},
    {"OPENAI_KEY", "[OPENAI_KEY]", R"(\bsk-(?:proj-)?[A-Za-z0-9_-]{20,})", {}, {.any = {"sk-"}}},
    {"ANTHROPIC_KEY", "[ANTHROPIC_KEY]", R"(\bsk-ant-[A-Za-z0-9_-]{20,})", {}, {.any = {"sk-ant-"}}},
    {"API_KEY",
     "[API_KEY]",
     R"(\b(?:api|key|token|secret|bearer)[-_][A-Za-z0-9_-]{20,})",
     {},
     {.any = {"api", "key", "token", "secret", "bearer"}}},
    // Separators: "\s*[:\s]\s*" before a value that cannot start with white space or ':' is
    // "\s*:\s*" or "\s+", each maximal; atomic so long white space is not split every way.
    {"AUTH_TOKEN",
     "[AUTH_TOKEN]",
     R"((?i)\b(?:authorization|bearer)(?>\s*:\s*|\s+)[A-Za-z0-9_-]{20,})",
     R"((?i)\b(?:authorization|bearer)\s*[:\s]\s*[A-Za-z0-9_-]{20,})",
     {.any = {"authorization", "bearer"}, .caseless = true}},
    // The variable name is the whole run before "=", so test it for a keyword once (lookahead)
    // and take it possessively, instead of trying every keyword position with every tail.
    {"ENV_SECRET",
     "[ENV_SECRET]",
     R"(\b[A-Z](?=[A-Z0-9_]*?(?:SECRET|TOKEN|KEY|PASSWORD|CREDENTIAL))[A-Z0-9_]*+\s*=\s*[^\s,;]{8,})",
     R"(\b[A-Z][A-Z0-9_]*(?:SECRET|TOKEN|KEY|PASSWORD|CREDENTIAL)[A-Z0-9_]*\s*=\s*[^\s,;]{8,})",
     {.bytes = "=", .any = {"SECRET", "TOKEN", "KEY", "PASSWORD", "CREDENTIAL"}}},
    {"IBAN",
     "[IBAN]",
     R"((?=[A-Z]{2}[^\x00-\x2f\x3a-\x7f]{2})\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}[A-Z0-9]{0,16}\b)",
     R"(\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}(?:[A-Z0-9]?){0,16}\b)",
     {.digit = true}},
    {"SEED_PHRASE",
     "[SEED_PHRASE]",
     R"((?i)\b(?:seed|recovery|mnemonic|backup)\s*(?:phrase|words?)?(?>\s*:\s*|\s+)(?:[a-z]+\s+){11,23}[a-z]+)",
     R"((?i)\b(?:seed|recovery|mnemonic|backup)\s*(?:phrase|words?)?\s*[:\s]\s*(?:[a-z]+\s+){11,23}[a-z]+)",
     {.any = {"seed", "recovery", "mnemonic", "backup"}, .caseless = true}},
    {"BACKUP_CODE",
     "[BACKUP_CODE]",
     R"((?i)(?:backup|recovery|2fa|totp)\s*(?:code|key)s?(?>\s*:\s*|\s+)(?:[A-Z0-9]{4,8}[-\s]?){2,})",
     R"((?i)(?:backup|recovery|2fa|totp)\s*(?:code|key)s?\s*[:\s]\s*(?:[A-Z0-9]{4,8}[-\s]?){2,})",
     {.any = {"backup", "recovery", "2fa", "totp"}, .caseless = true}},
    {"PASSWORD_CONTEXT",
     "[PASSWORD]",
     R"((?i)(?:master\s+)?(?:password|passcode|passphrase|pin|secret\s*key|unlock\s*code|security\s*code)[\s]*[:=][\s]*\S+)",
     {},
     {.any = {"pass", "pin", "secret", "unlock", "security"}, .caseless = true}},
    {"PASSWORD_DOTS",
     "[PASSWORD_DOTS]",
     "[\u2022\u00B7\u25CF\u25CB\u25E6\u2981\u2043]{4,}|\\.{8,}|\\*{8,}",
     {},
     {.any = {"........", "********"}, .or_non_ascii = true}},
    {"PASSWORD_FIELD",
     "[PASSWORD_FIELD]",
     R"((?i)(?:encryption|confirm|enter|your)\s+password\s*[A-Za-z0-9!@#$%^&*]{4,})",
     {},
     {.any = {"password"}, .caseless = true}},
};

constexpr std::size_t kContextIndex = 42;  // PASSWORD_CONTEXT
constexpr std::string_view kContextExpression =
    R"((?i)((?:master\s+)?(?:password|passcode|passphrase|pin|secret\s*key|unlock\s*code|security\s*code)[\s]*[:=][\s]*)(\S+))";

constexpr RegexOptions kPiiOptions{.utf = true, .ucp = true, .match_invalid_utf = true, .jit = true};

std::atomic<std::uint32_t> g_match_limit{kDefaultMatchLimit};
std::atomic<std::uint64_t> g_limit_hits{0};
std::array<std::atomic<std::int64_t>, kPiiPatternCount + 1> g_last_warn{};  // last slot: the context regex

void warn_jit_once(const Regex& re) {
  static std::once_flag once;
  if (re.jit() || !kPiiOptions.jit) return;
  std::call_once(once, [&] {
    log::warn(kTarget, "PCRE2 JIT is unavailable ({}); the PII pass runs interpreted", re.jit_error());
  });
}

Regex compile_or_abort(std::size_t number, std::string_view label, std::string_view expression) {
  auto re = Regex::compile(expression, kPiiOptions);
  if (!re) {
    log::error(kTarget, "PII pattern {} ({}) does not compile: {} at offset {}", number, label, re.error().message,
               re.error().offset);
    std::abort();
  }
  warn_jit_once(*re);
  return std::move(*re);
}

MatchLimits limits() { return MatchLimits{.match_limit = g_match_limit.load(std::memory_order_relaxed)}; }

// A search that failed: count it, warn at most once a minute per entry (never the text).
void note_limit_hit(std::size_t slot, std::string_view label, std::size_t offset, std::size_t length,
                    const RegexError& err) {
  g_limit_hits.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::int64_t last = g_last_warn[slot].load(std::memory_order_relaxed);
  constexpr std::int64_t kMinute = 60'000'000'000;
  if (last != 0 && now_ns - last < kMinute) return;
  if (!g_last_warn[slot].compare_exchange_strong(last, now_ns == 0 ? 1 : now_ns)) return;
  log::warn(kTarget, "PII pass: {} hit its match limit at byte {} of {}; the rest of the text is withheld", label,
            offset, length);
  log::debug(kTarget, "PII pass: {} search failed: {} ({})", label, kind_name(err.kind), err.message);
}

struct Tables {
  std::vector<PiiPattern> table;
  Regex context;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables out{{}, compile_or_abort(kContextIndex + 1, "PASSWORD_CONTEXT (context form)", kContextExpression)};
    out.table.reserve(kPiiPatternCount);
    for (std::size_t i = 0; i < kPiiPatternCount; ++i) {
      const EntrySource& e = kEntries[i];
      out.table.push_back(PiiPattern{
          .number = i + 1,
          .label = e.label,
          .placeholder = e.placeholder,
          .expression = e.expression,
          .reference = e.reference.empty() ? e.expression : e.reference,
          .regex = compile_or_abort(i + 1, e.label, e.expression),
      });
    }
    return out;
  }();
  return t;
}

// --- rewriting with span tracking -------------------------------------------------------------

struct Replacement {
  std::size_t start;
  std::size_t end;
  std::size_t pattern;
  std::string_view placeholder;
};

// A piece of the current text: original input bytes, a placeholder, or what is left of a
// placeholder that a later match cut into (it maps to an empty input range).
struct Segment {
  std::size_t cur;  // offset in the current text
  std::size_t len;
  std::size_t in_start;
  std::size_t in_end;
  int pattern;  // -1: input bytes; >= 0: placeholder of that entry; -2: placeholder remnant
};

class Rewriter {
 public:
  Rewriter(std::string_view input, bool track) : input_(input), text_(input), track_(track) {
    if (track_ && !input.empty()) segs_.push_back(Segment{0, input.size(), 0, input.size(), -1});
  }

  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

  // Replaces sorted, disjoint ranges of the current text.
  void apply(const std::vector<Replacement>& reps) {
    if (reps.empty()) return;
    std::string out;
    out.reserve(text_.size());
    std::vector<Segment> segs;
    std::size_t pos = 0;
    for (const Replacement& r : reps) {
      copy_range(pos, r.start, out, segs);
      if (track_) {
        const std::size_t in_s = map_start(r.start);
        const std::size_t in_e = r.end > r.start ? map_end(r.end) : in_s;
        segs.push_back(
            Segment{out.size(), r.placeholder.size(), in_s, std::max(in_s, in_e), static_cast<int>(r.pattern)});
      }
      out += r.placeholder;
      pos = r.end;
    }
    copy_range(pos, text_.size(), out, segs);
    text_ = std::move(out);
    segs_ = std::move(segs);
  }

  std::vector<PiiSpan> spans() const {
    std::vector<PiiSpan> out;
    const auto& table = tables().table;
    for (const Segment& s : segs_) {
      if (s.pattern < 0) continue;
      const auto idx = static_cast<std::size_t>(s.pattern);
      std::string_view ph = idx == kContextIndex ? kPasswordPlaceholder : table[idx].placeholder;
      out.push_back(PiiSpan{s.in_start, s.in_end, s.cur, idx, ph});
    }
    return out;
  }

 private:
  // Segment holding byte `off` of the current text (off < text size).
  const Segment& seg_at(std::size_t off) const {
    auto it =
        std::upper_bound(segs_.begin(), segs_.end(), off, [](std::size_t o, const Segment& s) { return o < s.cur; });
    return *std::prev(it);
  }
  std::size_t map_start(std::size_t off) const {
    if (off >= text_.size()) return input_.size();
    const Segment& s = seg_at(off);
    return s.pattern == -1 ? s.in_start + (off - s.cur) : s.in_start;
  }
  std::size_t map_end(std::size_t off) const {
    const Segment& s = seg_at(off - 1);
    return s.pattern == -1 ? s.in_start + (off - s.cur) : s.in_end;
  }

  void copy_range(std::size_t a, std::size_t b, std::string& out, std::vector<Segment>& segs) const {
    if (a >= b) return;
    if (track_) {
      auto it =
          std::upper_bound(segs_.begin(), segs_.end(), a, [](std::size_t o, const Segment& s) { return o < s.cur; });
      for (--it; it != segs_.end() && it->cur < b; ++it) {
        const std::size_t s0 = std::max(a, it->cur);
        const std::size_t s1 = std::min(b, it->cur + it->len);
        if (s0 >= s1) continue;
        Segment n{out.size() + (s0 - a), s1 - s0, 0, 0, it->pattern};
        if (it->pattern == -1) {
          n.in_start = it->in_start + (s0 - it->cur);
          n.in_end = n.in_start + (s1 - s0);
        } else if (s0 == it->cur && s1 == it->cur + it->len) {
          n.in_start = it->in_start;
          n.in_end = it->in_end;
        } else {
          n.pattern = -2;
          n.in_start = n.in_end = s0 == it->cur ? it->in_start : it->in_end;
        }
        segs.push_back(n);
      }
    }
    out.append(text_, a, b - a);
  }

  std::string_view input_;
  std::string text_;
  bool track_;
  std::vector<Segment> segs_;
};

std::size_t next_char(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Every non-overlapping match of `re` in `text`, leftmost first, as replacements of group
// `group` (whole match for 0). A failed search withholds the rest of the text.
std::vector<Replacement> collect(const Regex& re, std::string_view text, std::size_t group, std::size_t pattern,
                                 std::string_view placeholder, std::size_t warn_slot, std::string_view label,
                                 std::size_t (*hint)(std::string_view) = nullptr) {
  std::vector<Replacement> out;
  const MatchLimits lim = limits();
  std::size_t pos = hint ? hint(text) : 0;
  while (pos <= text.size()) {
    auto m = re.find(text, pos, lim);
    if (!m) {
      note_limit_hit(warn_slot, label, pos, text.size(), m.error());
      if (pos < text.size()) out.push_back(Replacement{pos, text.size(), pattern, placeholder});
      break;
    }
    if (!*m) break;
    const RegexMatch& mm = **m;
    if (mm.end() == mm.start()) {  // no entry matches empty text; guard the loop anyway
      pos = next_char(text, mm.end());
      continue;
    }
    const RegexGroup& g = mm.groups[group];
    if (g.matched && g.end > g.start) out.push_back(Replacement{g.start, g.end, pattern, placeholder});
    pos = mm.end();
  }
  return out;
}

void pass(std::string_view input, Rewriter& rw) {
  const PiiMatchBits bits = pii_regex_set().matches(input);
  if (bits.none()) return;
  const Tables& t = tables();
  rw.apply(collect(t.context, rw.text(), 2, kContextIndex, kPasswordPlaceholder, kPiiPatternCount, "PASSWORD_CONTEXT"));
  for (std::size_t i = 0; i < kPiiPatternCount; ++i) {
    if (!bits[i] || i == kContextIndex) continue;
    const PiiPattern& p = t.table[i];
    rw.apply(collect(p.regex, rw.text(), 0, i, p.placeholder, i, p.label, kEntries[i].prefilter.hint));
  }
}

}  // namespace

bool PiiPattern::matches(std::string_view text) const {
  const auto hint = kEntries[number - 1].prefilter.hint;
  const std::size_t start = hint ? hint(text) : 0;
  if (start > text.size()) return false;
  auto r = regex.is_match(text, start, limits());
  if (r) return *r;
  note_limit_hit(number - 1, label, start, text.size(), r.error());
  return true;
}

std::span<const PiiPattern> pii_regex_table() { return tables().table; }

const Regex& password_context_regex() { return tables().context; }

PiiMatchBits PiiRegexSet::matches(std::string_view text) const {
  PiiMatchBits bits;
  if (text.empty()) return bits;
  const auto& table = tables().table;
  const Profile profile(text);
  for (std::size_t i = 0; i < kPiiPatternCount; ++i) {
    if (!kEntries[i].prefilter.may_match(profile)) continue;
    bits[i] = table[i].matches(text);
  }
  return bits;
}

const PiiRegexSet& pii_regex_set() {
  static const PiiRegexSet set = [] {
    (void)tables();
    return PiiRegexSet{};
  }();
  return set;
}

std::string remove_passwords(std::string_view text) {
  Rewriter rw(text, false);
  pass(text, rw);
  return rw.take();
}

PiiRedaction redact_with_spans(std::string_view text) {
  Rewriter rw(text, true);
  pass(text, rw);
  auto spans = rw.spans();
  return PiiRedaction{rw.take(), std::move(spans)};
}

std::uint64_t pii_pass_limit_hits() { return g_limit_hits.load(std::memory_order_relaxed); }

void set_match_limit(std::uint32_t limit) {
  g_match_limit.store(limit == 0 ? kDefaultMatchLimit : limit, std::memory_order_relaxed);
}

std::uint32_t match_limit() { return g_match_limit.load(std::memory_order_relaxed); }

}  // namespace vistrel::core::pii_removal
