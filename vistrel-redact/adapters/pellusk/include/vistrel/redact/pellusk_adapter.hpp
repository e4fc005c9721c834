#pragma once
// The on-device Pellusk model as a PiiRedactor: loaded on the first batch, unloaded after a
// minute without one, and not tried again for ten minutes after a load failed (a failed load
// of the 2.8 GB checkpoint per batch would read it over and over).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/redact/redaction.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact {

// One loaded model as the adapter uses it: texts in, library outputs as redaction outputs.
class PelluskModelHandle {
 public:
  virtual ~PelluskModelHandle() = default;
  virtual std::expected<std::vector<RedactionOutput>, std::string> redact_texts(const std::vector<std::string>& texts,
                                                                                std::size_t max_tokens) = 0;
};
// Loads a checkpoint folder; the error is the library's text.
using PelluskLoader =
    std::function<std::expected<std::shared_ptr<PelluskModelHandle>, std::string>(const std::filesystem::path&)>;
// The real loader over the pellusk library.
PelluskLoader pellusk_library_loader();

struct PelluskAdapterOptions {
  PelluskAdapterOptions() = default;  // no aggregate: g++ 12 destroys aggregate temporaries in co_await twice
  std::size_t max_tokens = 256;
  runtime::Duration idle_after = std::chrono::seconds(60);
  runtime::Duration unload_tick = std::chrono::seconds(30);
  runtime::Duration load_backoff = std::chrono::minutes(10);
  PelluskLoader loader;  // empty: the library's
  bool start_unloader = true;
  // Where the unloader runs and whose clock counts; empty: the calling thread's runtime.
  std::optional<runtime::Handle> runtime;
};

class PelluskAdapter final : public PiiRedactor, public std::enable_shared_from_this<PelluskAdapter> {
 public:
  // Unavailable "Pellusk checkpoint not found at {dir}" when the folder is missing. Starts the
  // idle unloader on the current runtime (it holds the adapter weakly and ends with it).
  static std::expected<std::shared_ptr<PelluskAdapter>, RedactError> create(std::filesystem::path model_dir,
                                                                            PelluskAdapterOptions options = {});
  ~PelluskAdapter() override;

  std::string_view name() const override { return "pellusk"; }
  std::uint32_t version() const override { return 6; }
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override;

  // One unloader tick: frees the model once it sat unused for `idle_after`. True when it did.
  boost::asio::awaitable<bool> unload_if_idle();
  bool loaded() const;
  std::uint64_t loads() const;
  const std::filesystem::path& model_dir() const { return model_dir_; }

  PelluskAdapter(std::filesystem::path model_dir, PelluskAdapterOptions options);

 private:
  std::filesystem::path model_dir_;
  PelluskAdapterOptions options_;
  runtime::Semaphore slot_lock_{1};
  mutable std::mutex state_mu_;  // guards the fields below for the readers outside the slot lock
  std::shared_ptr<PelluskModelHandle> model_;
  runtime::Instant last_used_{};
  std::optional<runtime::Instant> failed_at_;
  std::string last_failure_;
  std::uint64_t loads_ = 0;
};

// The span's text: the slice when the offsets are in order and on character boundaries, else "".
std::string span_text_or_empty(std::string_view text, std::uint64_t start, std::uint64_t end);

}  // namespace vistrel::redact
