#include "vistrel/pipes/preset_fallback.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::pipes {

namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes::preset_fallback";
constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kCooldownCap = 3600;
constexpr std::size_t kMaxCandidates = 4;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A word occurs as a substring; a status number only with no digit right before or after it.
bool mentions(std::string_view text, std::string_view word) {
  const bool number = std::all_of(word.begin(), word.end(), is_digit);
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (!number) return true;
    const bool digit_before = at > 0 && is_digit(text[at - 1]);
    const bool digit_after = at + word.size() < text.size() && is_digit(text[at + word.size()]);
    if (!digit_before && !digit_after) return true;
  }
  return false;
}

template <std::size_t N>
bool mentions_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return mentions(text, w); });
}

std::optional<BreakerState> state_from(std::string_view s) {
  if (s == "closed") return BreakerState::closed;
  if (s == "open") return BreakerState::open;
  if (s == "half_open") return BreakerState::half_open;
  return std::nullopt;
}
std::optional<PresetFailureKind> kind_from(std::string_view s) {
  if (s == "rate_limit") return PresetFailureKind::rate_limit;
  if (s == "credits_exhausted") return PresetFailureKind::credits_exhausted;
  if (s == "provider_error") return PresetFailureKind::provider_error;
  if (s == "timeout") return PresetFailureKind::timeout;
  return std::nullopt;
}

constexpr core::JsonFieldSpec kStateFields[] = {{"version"}, {"presets"}};
constexpr core::JsonRecordSpec kStateSpec{"PersistedState", kStateFields};
constexpr core::JsonFieldSpec kBreakerFields[] = {{"state"},
                                                  {"reason", core::JsonFieldPresence::optional},
                                                  {"cooldown_until"},
                                                  {"failure_count"},
                                                  {"success_streak"}};
constexpr core::JsonRecordSpec kBreakerSpec{"PresetBreaker", kBreakerFields};

std::expected<PresetBreaker, core::JsonError> read_breaker(core::JsonReader& r) {
  PresetBreaker b;
  auto field = [&](core::JsonReader& rd, std::size_t i) -> std::expected<void, core::JsonError> {
    switch (i) {
      case 0: {
        auto s = rd.read_string();
        if (!s) return std::unexpected(s.error());
        auto st = state_from(*s);
        if (!st) {
          return std::unexpected(
              rd.data_error(fmt::format("unknown variant `{}`, expected one of `closed`, `open`, `half_open`", *s)));
        }
        b.state = *st;
        return {};
      }
      case 1: {
        auto null = rd.read_if_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto s = rd.read_string();
        if (!s) return std::unexpected(s.error());
        auto k = kind_from(*s);
        if (!k) {
          return std::unexpected(rd.data_error(fmt::format(
              "unknown variant `{}`, expected one of `rate_limit`, `credits_exhausted`, `provider_error`, `timeout`",
              *s)));
        }
        b.reason = *k;
        return {};
      }
      case 2: {
        auto v = rd.read_u64();
        if (!v) return std::unexpected(v.error());
        b.cooldown_until = *v;
        return {};
      }
      default: {
        auto v = rd.read_u32();
        if (!v) return std::unexpected(v.error());
        (i == 3 ? b.failure_count : b.success_streak) = *v;
        return {};
      }
    }
  };
  auto done = core::read_json_record(r, kBreakerSpec, field);
  if (!done) return std::unexpected(done.error());
  return b;
}

void write_indented(std::string& out, const PersistedState& s) {
  out += "{\n  \"version\": ";
  core::json_append_u64(out, s.version);
  out += ",\n  \"presets\": ";
  if (s.presets.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [id, b] : s.presets) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      core::json_append_string(out, id);
      out += ": {\n      \"state\": ";
      core::json_append_string(out, breaker_state_text(b.state));
      out += ",\n      \"reason\": ";
      if (b.reason) {
        core::json_append_string(out, failure_kind_text(*b.reason));
      } else {
        out += "null";
      }
      out += ",\n      \"cooldown_until\": ";
      core::json_append_u64(out, b.cooldown_until);
      out += ",\n      \"failure_count\": ";
      core::json_append_u64(out, b.failure_count);
      out += ",\n      \"success_streak\": ";
      core::json_append_u64(out, b.success_streak);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
}

// Start-up recovery; true when a record changed.
bool recover(PersistedState& s, std::uint64_t now) {
  bool changed = false;
  for (auto& [id, b] : s.presets) {
    if (b.state == BreakerState::open && now >= b.cooldown_until) {
      if (now - b.cooldown_until > kDay) {
        b.state = BreakerState::closed;
        b.failure_count = 0;
        b.success_streak = 0;
        log::info(kTarget, "startup recovery: preset '{}' reset to closed (stale open >24h)", id);
      } else {
        b.state = BreakerState::half_open;
        log::info(kTarget, "startup recovery: preset '{}' moved to half-open", id);
      }
      changed = true;
    }
    if (b.cooldown_until > now && b.cooldown_until - now > kDay) {
      b.cooldown_until = now;
      b.state = BreakerState::half_open;
      log::warn(kTarget, "startup: preset '{}' had cooldown >24h in future, reset", id);
      changed = true;
    }
  }
  return changed;
}

std::uint64_t real_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::atomic<bool> g_save_warned{false};

}  // namespace

std::string_view breaker_state_text(BreakerState s) noexcept {
  switch (s) {
    case BreakerState::open:
      return "open";
    case BreakerState::half_open:
      return "half_open";
    case BreakerState::closed:
      break;
  }
  return "closed";
}

std::string_view failure_kind_text(PresetFailureKind k) noexcept {
  switch (k) {
    case PresetFailureKind::credits_exhausted:
      return "credits_exhausted";
    case PresetFailureKind::provider_error:
      return "provider_error";
    case PresetFailureKind::timeout:
      return "timeout";
    case PresetFailureKind::rate_limit:
      break;
  }
  return "rate_limit";
}

std::string_view failure_kind_log_name(PresetFailureKind k) noexcept {
  switch (k) {
    case PresetFailureKind::credits_exhausted:
      return "CreditsExhausted";
    case PresetFailureKind::provider_error:
      return "ProviderError";
    case PresetFailureKind::timeout:
      return "Timeout";
    case PresetFailureKind::rate_limit:
      break;
  }
  return "RateLimit";
}

std::uint64_t failure_kind_base_cooldown(PresetFailureKind k) noexcept {
  switch (k) {
    case PresetFailureKind::credits_exhausted:
      return 1800;
    case PresetFailureKind::provider_error:
      return 120;
    case PresetFailureKind::timeout:
      return 30;
    case PresetFailureKind::rate_limit:
      break;
  }
  return 60;
}

std::optional<PresetFailureKind> classify_breaker_failure(std::string_view stderr_text, std::string_view output) {
  std::string text = lower(stderr_text);
  text += ' ';
  text += lower(output);
  static constexpr std::array<std::string_view, 4> kRate = {"rate limit", "rate_limit", "usage limit", "429"};
  static constexpr std::array<std::string_view, 5> kCredits = {"insufficient", "credits", "402", "payment", "quota"};
  static constexpr std::array<std::string_view, 5> kProvider = {"502", "503", "529", "overloaded",
                                                                "service unavailable"};
  static constexpr std::array<std::string_view, 2> kTimeout = {"timeout", "timed out"};
  if (mentions_any(text, kRate)) return PresetFailureKind::rate_limit;
  if (mentions_any(text, kCredits)) return PresetFailureKind::credits_exhausted;
  if (mentions_any(text, kProvider)) return PresetFailureKind::provider_error;
  if (mentions_any(text, kTimeout)) return PresetFailureKind::timeout;
  return std::nullopt;
}

std::uint64_t breaker_cooldown(PresetFailureKind kind, std::uint32_t previous_failures) noexcept {
  const std::uint64_t mult = std::uint64_t{1} << std::min<std::uint32_t>(previous_failures, 6);
  return std::min(failure_kind_base_cooldown(kind) * mult, kCooldownCap);
}

std::string serialize_persisted_state(const PersistedState& state) {
  std::string out;
  write_indented(out, state);
  return out;
}

std::expected<PersistedState, core::JsonError> parse_persisted_state(std::string_view text) {
  core::JsonReader r(text);
  PersistedState s;
  auto field = [&](core::JsonReader& rd, std::size_t i) -> std::expected<void, core::JsonError> {
    if (i == 0) {
      auto v = rd.read_u32();
      if (!v) return std::unexpected(v.error());
      s.version = *v;
      return {};
    }
    if (auto b = rd.begin_object(); !b) return std::unexpected(b.error());
    for (;;) {
      auto key = rd.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (s.presets.contains(**key)) return std::unexpected(rd.data_error(fmt::format("duplicate key `{}`", **key)));
      core::JsonPathGuard guard(rd, **key);
      auto b = read_breaker(rd);
      if (!b) return std::unexpected(b.error());
      s.presets.emplace(std::move(**key), *b);
    }
  };
  if (auto done = core::read_json_record(r, kStateSpec, field); !done) return std::unexpected(done.error());
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return s;
}

std::filesystem::path preset_fallback_path(const std::filesystem::path& pipes_dir) {
  auto parent = pipes_dir.parent_path();
  if (parent.empty()) return pipes_dir / "ai_preset_fallback.json";
  return parent / "ai_preset_fallback.json";
}

PresetFallbackStore::PresetFallbackStore(std::filesystem::path file, Clock clock, PersistedState state)
    : file_(std::move(file)), clock_(std::move(clock)), state_(std::move(state)) {}

std::shared_ptr<PresetFallbackStore> PresetFallbackStore::load(std::filesystem::path file, Clock clock) {
  PersistedState state;
  auto text = core::read_whole_file(file);
  if (!text.error) {
    if (auto parsed = parse_persisted_state(text.bytes)) {
      state = std::move(*parsed);
      log::debug(kTarget, "loaded preset fallback state from {}", file.string());
    } else {
      log::warn(kTarget, "corrupt preset fallback state, starting fresh: {}", parsed.error().to_string());
    }
  }
  auto store = std::make_shared<PresetFallbackStore>(std::move(file), std::move(clock), std::move(state));
  std::lock_guard lock(store->mutex_);
  if (recover(store->state_, store->now())) store->save_locked();
  return store;
}

std::uint64_t PresetFallbackStore::now() const { return clock_ ? clock_() : real_now(); }

PresetBreaker& PresetFallbackStore::record_locked(std::string_view id) {
  auto it = state_.presets.find(std::string(id));
  if (it == state_.presets.end()) it = state_.presets.emplace(std::string(id), PresetBreaker{}).first;
  return it->second;
}

std::optional<PresetFallbackStore::Selection> PresetFallbackStore::select(const std::vector<std::string>& chain,
                                                                          std::size_t attempt) {
  if (chain.empty()) return std::nullopt;
  const std::size_t start = std::min(attempt, chain.size() - 1);
  std::lock_guard lock(mutex_);
  const std::uint64_t t = now();
  for (std::size_t i = start; i < std::min(chain.size(), kMaxCandidates); ++i) {
    PresetBreaker& b = record_locked(chain[i]);
    if (b.state != BreakerState::open) return Selection{chain[i], i};
    if (t >= b.cooldown_until) {
      b.state = BreakerState::half_open;
      log::debug(kTarget, "circuit breaker: cooldown expired, moving to half-open");
      save_locked();
      return Selection{chain[i], i};
    }
  }
  return Selection{chain[start], start};
}

void PresetFallbackStore::record_failure(std::string_view preset_id, std::string_view stderr_text,
                                         std::string_view output) {
  auto kind = classify_breaker_failure(stderr_text, output);
  if (!kind) return;
  std::lock_guard lock(mutex_);
  PresetBreaker& b = record_locked(preset_id);
  const std::uint32_t previous = b.failure_count;
  const std::uint64_t cooldown = breaker_cooldown(*kind, previous);
  b.state = BreakerState::open;
  b.reason = *kind;
  b.failure_count = previous == UINT32_MAX ? previous : previous + 1;
  b.success_streak = 0;
  b.cooldown_until = now() + cooldown;
  log::info(kTarget, "circuit breaker tripped: reason={}, failure_count={}, cooldown={}s", failure_kind_log_name(*kind),
            b.failure_count, cooldown);
  save_locked();
}

void PresetFallbackStore::record_success(std::string_view preset_id) {
  std::lock_guard lock(mutex_);
  PresetBreaker& b = record_locked(preset_id);
  b.state = BreakerState::closed;
  if (b.success_streak < UINT32_MAX) ++b.success_streak;
  if (b.success_streak >= 5) {
    b.failure_count = 0;
    log::debug(kTarget, "circuit breaker: 5 consecutive successes, backoff reset");
  }
  save_locked();
}

void PresetFallbackStore::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

void PresetFallbackStore::save_locked() {
  if (auto err = core::write_file_atomic(file_, serialize_persisted_state(state_))) {
    if (!g_save_warned.exchange(true)) {
      log::warn(kTarget, "could not save preset fallback state to {}: {}", file_.string(), err->to_string());
    }
  }
}

PersistedState PresetFallbackStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<PipeErrorClass> classify_pipe_error(std::string_view text) {
  const std::string t = lower(text);
  struct Row {
    std::array<std::string_view, 4> words;
    std::string_view type;
    std::string_view message;
  };
  static constexpr Row kRows[] = {
      {{"rate limit", "429", "rate_limit", ""}, "rate_limited", "rate limited by LLM provider"},
      {{"unauthorized", "401", "invalid_api_key", "auth"}, "auth_failed", "authentication failed — check API key"},
      {{"model_not_found", "model not found", "", ""}, "model_not_found", "model not available on provider"},
      {{"connection refused", "network", "", ""}, "network", "network error — check connectivity"},
      {{"prompt is too long", "context_length_exceeded", "maximum context length", ""},
       "context_overflow",
       "prompt exceeded model context window"},
  };
  for (const auto& row : kRows) {
    for (auto w : row.words) {
      if (!w.empty() && mentions(t, w)) return PipeErrorClass{std::string(row.type), std::string(row.message)};
    }
  }
  return std::nullopt;
}

}  // namespace vistrel::pipes
