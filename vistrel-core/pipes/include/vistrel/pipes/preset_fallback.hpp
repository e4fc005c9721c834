#pragma once
// The per-preset circuit breakers of pipe runs and their file `ai_preset_fallback.json`: a preset
// that failed for a provider reason (rate limit, credits, outage, time-out) is passed over for a
// cooldown that doubles with each further failure. One lock guards the state and every save,
// so the file always holds one consistent state. Log target vistrel_core::pipes::preset_fallback.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/core/json_error.hpp"

namespace vistrel::pipes {

enum class BreakerState { closed, open, half_open };
enum class PresetFailureKind { rate_limit, credits_exhausted, provider_error, timeout };

std::string_view breaker_state_text(BreakerState s) noexcept;          // "closed", "open", "half_open"
std::string_view failure_kind_text(PresetFailureKind k) noexcept;      // "rate_limit", ...
std::string_view failure_kind_log_name(PresetFailureKind k) noexcept;  // "RateLimit", ...
std::uint64_t failure_kind_base_cooldown(PresetFailureKind k) noexcept;

struct PresetBreaker {
  BreakerState state = BreakerState::closed;
  std::optional<PresetFailureKind> reason;
  std::uint64_t cooldown_until = 0;  // seconds since the epoch
  std::uint32_t failure_count = 0;
  std::uint32_t success_streak = 0;
  friend bool operator==(const PresetBreaker&, const PresetBreaker&) = default;
};

struct PersistedState {
  std::uint32_t version = 1;
  std::map<std::string, PresetBreaker> presets;
  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// The failure kind of a run's standard error and output, or none when it is not one the
// breaker counts. Status numbers ("429", "502", ...) count only with no digit beside them, so
// "prompt is 14290 tokens" is no rate limit.
std::optional<PresetFailureKind> classify_breaker_failure(std::string_view stderr_text, std::string_view output);
// min(base x 2^min(previous_failures, 6), 3600).
std::uint64_t breaker_cooldown(PresetFailureKind kind, std::uint32_t previous_failures) noexcept;

// The file's text: indented by two spaces, no newline at the end. A duplicate field or preset
// id, a missing field (but "reason"), a number out of its width, an unknown state or kind, or
// trailing text is an error.
std::string serialize_persisted_state(const PersistedState& state);
std::expected<PersistedState, core::JsonError> parse_persisted_state(std::string_view text);

// Beside the pipes folder: its parent joined with ai_preset_fallback.json (the pipes folder
// itself when it has no parent).
std::filesystem::path preset_fallback_path(const std::filesystem::path& pipes_dir);

class PresetFallbackStore {
 public:
  // Seconds since the epoch (0 before it); the real clock when empty.
  using Clock = std::function<std::uint64_t()>;

  // Reads the file (a missing or unreadable one starts fresh silently, a broken one with a
  // warning), applies the start-up recovery and saves when it changed anything. Never fails.
  static std::shared_ptr<PresetFallbackStore> load(std::filesystem::path file, Clock clock = {});

  struct Selection {
    std::string preset_id;
    std::size_t index = 0;
    friend bool operator==(const Selection&, const Selection&) = default;
  };
  // The preset for attempt `attempt` of a chain: from position min(attempt, size - 1) up to the
  // fourth, the first closed or half-open one (an open one whose cooldown has ended turns
  // half-open); when all are cooling, the start position anyway. None for an empty chain.
  std::optional<Selection> select(const std::vector<std::string>& chain, std::size_t attempt);
  void record_failure(std::string_view preset_id, std::string_view stderr_text, std::string_view output);
  void record_success(std::string_view preset_id);
  // Writes the state now (the operations above save on their own).
  void save();

  PersistedState snapshot() const;
  const std::filesystem::path& file() const { return file_; }

  PresetFallbackStore(std::filesystem::path file, Clock clock, PersistedState state);

 private:
  void save_locked();
  std::uint64_t now() const;
  PresetBreaker& record_locked(std::string_view id);

  std::filesystem::path file_;
  Clock clock_;
  mutable std::mutex mutex_;
  PersistedState state_;
};

// The error type and user message stored with a failed execution, or none.
struct PipeErrorClass {
  std::string error_type;
  std::string message;
  friend bool operator==(const PipeErrorClass&, const PipeErrorClass&) = default;
};
std::optional<PipeErrorClass> classify_pipe_error(std::string_view text);

}  // namespace vistrel::pipes
