#define PCRE2_CODE_UNIT_WIDTH 8
#include "vistrel/core/regex.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <pcre2.h>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

namespace {

constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 8 * 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::uint32_t config_u32(std::uint32_t what, std::uint32_t fallback) {
  std::uint32_t v = 0;
  return pcre2_config(what, &v) >= 0 ? v : fallback;
}

const std::uint32_t kDefaultMatchLimit = config_u32(PCRE2_CONFIG_MATCHLIMIT, 10'000'000);
const std::uint32_t kDefaultDepthLimit = config_u32(PCRE2_CONFIG_DEPTHLIMIT, 10'000'000);
const std::uint32_t kDefaultHeapLimit = config_u32(PCRE2_CONFIG_HEAPLIMIT, 20'000'000);

// Per-thread scratch: a match context carrying the limits, a JIT stack and a match data block
// grown to the largest capture count seen. Only the owning thread touches it.
struct ThreadState {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* md = nullptr;
  std::uint32_t pairs = 0;

  ThreadState() {
    mctx = pcre2_match_context_create(nullptr);
    jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (mctx && jit_stack) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
  }
  ~ThreadState() {
    if (md) pcre2_match_data_free(md);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    if (mctx) pcre2_match_context_free(mctx);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  pcre2_match_data* data(std::uint32_t need) {
    if (!md || pairs < need) {
      if (md) pcre2_match_data_free(md);
      pairs = std::max<std::uint32_t>(need, 16);
      md = pcre2_match_data_create(pairs, nullptr);
      if (!md) pairs = 0;
    }
    return md;
  }

  pcre2_match_context* context(const MatchLimits& l) {
    if (!mctx) return nullptr;
    pcre2_set_match_limit(mctx, l.match_limit ? l.match_limit : kDefaultMatchLimit);
    pcre2_set_depth_limit(mctx, l.depth_limit ? l.depth_limit : kDefaultDepthLimit);
    pcre2_set_heap_limit(mctx, l.heap_limit_kib ? l.heap_limit_kib : kDefaultHeapLimit);
    return mctx;
  }
};

ThreadState& thread_state() {
  thread_local ThreadState ts;
  return ts;
}

RegexError match_error(int rc, std::size_t offset) {
  RegexErrorKind kind = RegexErrorKind::internal;
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
      kind = RegexErrorKind::match_limit;
      break;
    case PCRE2_ERROR_DEPTHLIMIT:
      kind = RegexErrorKind::depth_limit;
      break;
    case PCRE2_ERROR_HEAPLIMIT:
      kind = RegexErrorKind::heap_limit;
      break;
    case PCRE2_ERROR_JIT_STACKLIMIT:
      kind = RegexErrorKind::jit_stack_limit;
      break;
    case PCRE2_ERROR_NOMEMORY:
      kind = RegexErrorKind::no_memory;
      break;
    case PCRE2_ERROR_BADOFFSET:
    case PCRE2_ERROR_BADUTFOFFSET:
      kind = RegexErrorKind::bad_offset;
      break;
    case PCRE2_ERROR_BADREPLACEMENT:
    case PCRE2_ERROR_NOSUBSTRING:
    case PCRE2_ERROR_UNSET:
    case PCRE2_ERROR_BADREPESCAPE:
    case PCRE2_ERROR_REPMISSINGBRACE:
    case PCRE2_ERROR_BADSUBSTITUTION:
    case PCRE2_ERROR_BADSUBSPATTERN:
      kind = RegexErrorKind::bad_replacement;
      break;
    default:
      if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) kind = RegexErrorKind::bad_utf;
      break;
  }
  return RegexError{kind, offset, rc, pcre2_message(rc)};
}

const PCRE2_SPTR kEmpty = reinterpret_cast<PCRE2_SPTR>("");

PCRE2_SPTR subject_ptr(std::string_view text) {
  return text.data() ? reinterpret_cast<PCRE2_SPTR>(text.data()) : kEmpty;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  RegexOptions options;
  pcre2_code* code = nullptr;
  std::uint32_t capture_count = 0;
  bool jit = false;
  std::string jit_error;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }

  // One bounded pcre2_match. Returns the number of set pairs (>0), 0 for no match, or an error.
  std::expected<int, RegexError> run(std::string_view text, std::size_t start, std::uint32_t flags,
                                     const MatchLimits& limits, pcre2_match_data*& md_out) const {
    if (start > text.size()) return std::unexpected(match_error(PCRE2_ERROR_BADOFFSET, start));
    ThreadState& ts = thread_state();
    pcre2_match_data* md = ts.data(capture_count + 1);
    pcre2_match_context* mctx = ts.context(limits);
    if (!md || !mctx) return std::unexpected(match_error(PCRE2_ERROR_NOMEMORY, start));
    int rc = pcre2_match(code, subject_ptr(text), text.size(), start, flags, md, mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return 0;
    if (rc < 0) return std::unexpected(match_error(rc, start));
    md_out = md;
    return rc;
  }

  RegexMatch collect(pcre2_match_data* md) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    RegexMatch m;
    m.groups.resize(capture_count + 1);
    for (std::uint32_t i = 0; i <= capture_count; ++i) {
      PCRE2_SIZE s = ov[2 * i], e = ov[2 * i + 1];
      if (s != PCRE2_UNSET && e != PCRE2_UNSET && s <= e) m.groups[i] = RegexGroup{s, e, true};
    }
    return m;
  }

  std::expected<std::optional<RegexMatch>, RegexError> find(std::string_view text, std::size_t start,
                                                            std::uint32_t flags, const MatchLimits& limits) const {
    pcre2_match_data* md = nullptr;
    VISTREL_TRY(auto rc, run(text, start, flags, limits, md));
    if (rc == 0) return std::optional<RegexMatch>{};
    return std::optional<RegexMatch>{collect(md)};
  }
};

std::string_view kind_name(RegexErrorKind kind) {
  switch (kind) {
    case RegexErrorKind::compile:
      return "compile";
    case RegexErrorKind::match_limit:
      return "match_limit";
    case RegexErrorKind::depth_limit:
      return "depth_limit";
    case RegexErrorKind::heap_limit:
      return "heap_limit";
    case RegexErrorKind::jit_stack_limit:
      return "jit_stack_limit";
    case RegexErrorKind::bad_utf:
      return "bad_utf";
    case RegexErrorKind::bad_offset:
      return "bad_offset";
    case RegexErrorKind::bad_replacement:
      return "bad_replacement";
    case RegexErrorKind::no_memory:
      return "no_memory";
    case RegexErrorKind::internal:
      return "internal";
  }
  return "internal";
}

bool RegexError::is_limit() const noexcept {
  return kind == RegexErrorKind::match_limit || kind == RegexErrorKind::depth_limit ||
         kind == RegexErrorKind::heap_limit || kind == RegexErrorKind::jit_stack_limit;
}

std::string_view RegexMatch::str(std::string_view subject, std::size_t i) const noexcept {
  if (i >= groups.size() || !groups[i].matched || groups[i].end > subject.size()) return {};
  return subject.substr(groups[i].start, groups[i].size());
}

std::expected<Regex, RegexError> Regex::compile(std::string_view pattern, RegexOptions options) {
  std::uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  if (options.utf) {
    flags |= PCRE2_UTF;
    if (options.ucp) flags |= PCRE2_UCP;
    if (options.match_invalid_utf) flags |= PCRE2_MATCH_INVALID_UTF;
  }

  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* code = pcre2_compile(subject_ptr(pattern), pattern.size(), flags, &err, &err_off, nullptr);
  if (!code) return std::unexpected(RegexError{RegexErrorKind::compile, err_off, err, pcre2_message(err)});

  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->options = options;
  impl->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
  if (options.jit) {
    int jrc = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    if (jrc == 0) {
      impl->jit = true;
    } else {
      impl->jit_error = pcre2_message(jrc);
    }
  }
  return Regex(std::move(impl));
}

bool Regex::jit_available() noexcept {
  std::uint32_t v = 0;
  return pcre2_config(PCRE2_CONFIG_JIT, &v) >= 0 && v == 1;
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{{{:x}}}", c);
    } else {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::expected<bool, RegexError> Regex::is_match(std::string_view text, std::size_t start) const {
  pcre2_match_data* md = nullptr;
  VISTREL_TRY(auto rc, impl_->run(text, start, 0, impl_->options.limits, md));
  return rc > 0;
}

std::expected<bool, RegexError> Regex::is_match(std::string_view text, std::size_t start,
                                                const MatchLimits& limits) const {
  pcre2_match_data* md = nullptr;
  VISTREL_TRY(auto rc, impl_->run(text, start, 0, limits, md));
  return rc > 0;
}

std::expected<std::optional<RegexMatch>, RegexError> Regex::find(std::string_view text, std::size_t start) const {
  return impl_->find(text, start, 0, impl_->options.limits);
}

std::expected<std::optional<RegexMatch>, RegexError> Regex::find(std::string_view text, std::size_t start,
                                                                 const MatchLimits& limits) const {
  return impl_->find(text, start, 0, limits);
}

std::expected<std::vector<RegexMatch>, RegexError> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  bool after_empty = false;
  while (pos <= text.size()) {
    std::uint32_t flags = after_empty ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    VISTREL_TRY(auto m, impl_->find(text, pos, flags, impl_->options.limits));
    if (!m) {
      if (!after_empty) break;
      // No non-empty match where the empty one was: step one character on.
      after_empty = false;
      if (pos >= text.size()) break;
      ++pos;
      if (impl_->options.utf)
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    pos = m->end();
    after_empty = m->start() == m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::expected<std::string, RegexError> Regex::replace_all(std::string_view text, std::string_view replacement) const {
  ThreadState& ts = thread_state();
  pcre2_match_data* md = ts.data(impl_->capture_count + 1);
  pcre2_match_context* mctx = ts.context(impl_->options.limits);
  if (!md || !mctx) return std::unexpected(match_error(PCRE2_ERROR_NOMEMORY, 0));
  const std::uint32_t flags = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  std::string out(text.size() + text.size() / 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(impl_->code, subject_ptr(text), text.size(), 0, flags, md, mctx, subject_ptr(replacement),
                              replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(len, '\0');  // len now holds the size needed
      continue;
    }
    return std::unexpected(match_error(rc, 0));
  }
  return std::unexpected(match_error(PCRE2_ERROR_NOMEMORY, 0));
}

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }
const RegexOptions& Regex::options() const noexcept { return impl_->options; }
std::size_t Regex::capture_count() const noexcept { return impl_->capture_count; }
bool Regex::jit() const noexcept { return impl_->jit; }
const std::string& Regex::jit_error() const noexcept { return impl_->jit_error; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  std::string n(name);
  int rc = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (rc < 0) return std::nullopt;
  return static_cast<std::size_t>(rc);
}

}  // namespace vistrel::core
