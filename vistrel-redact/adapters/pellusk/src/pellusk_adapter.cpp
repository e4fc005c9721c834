#include "vistrel/redact/pellusk_adapter.hpp"

#include <system_error>

#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::redact {

namespace {

constexpr std::string_view kTarget = "vistrel_redact::pellusk";

class LibraryModel final : public PelluskModelHandle {
 public:
  explicit LibraryModel(pellusk::Redactor redactor) : redactor_(std::move(redactor)) {}
  std::expected<std::vector<RedactionOutput>, std::string> redact_texts(const std::vector<std::string>& texts,
                                                                        std::size_t max_tokens) override {
    redactor_.max_tokens = max_tokens;
    auto done = pellusk::pellusk_redact_batch(redactor_, texts);
    if (!done) return std::unexpected(done.error().to_string());
    std::vector<RedactionOutput> out;
    out.reserve(done->size());
    for (auto& r : *done) {
      RedactionOutput o;
      o.spans.reserve(r.spans.size());
      for (const auto& s : r.spans) {
        RedactionSpan span;
        span.start = s.start;
        span.end = s.end;
        span.category = static_cast<RedactionCategory>(static_cast<std::uint8_t>(s.category));
        span.text = span_text_or_empty(r.input, s.start, s.end);
        o.spans.push_back(std::move(span));
      }
      o.input = std::move(r.input);
      o.redacted = std::move(r.redacted);
      out.push_back(std::move(o));
    }
    return out;
  }

 private:
  pellusk::Redactor redactor_;
};

boost::asio::awaitable<void> idle_unloader(std::weak_ptr<PelluskAdapter> weak, runtime::Duration tick) {
  for (;;) {
    {
      auto adapter = weak.lock();
      if (!adapter) co_return;
      co_await adapter->unload_if_idle();
    }
    co_await runtime::sleep_for(tick);
  }
}

}  // namespace

std::string span_text_or_empty(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (end < start || end > text.size() || !is_char_boundary(text, start) || !is_char_boundary(text, end)) return {};
  return std::string(text.substr(start, end - start));
}

PelluskLoader pellusk_library_loader() {
  return [](const std::filesystem::path& dir) -> std::expected<std::shared_ptr<PelluskModelHandle>, std::string> {
    auto loaded = pellusk::Redactor::from_dir(dir);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    return std::make_shared<LibraryModel>(std::move(*loaded));
  };
}

PelluskAdapter::PelluskAdapter(std::filesystem::path model_dir, PelluskAdapterOptions options)
    : model_dir_(std::move(model_dir)), options_(std::move(options)) {
  if (!options_.loader) options_.loader = pellusk_library_loader();
  if (options_.runtime)
    last_used_ = options_.runtime->clock().now();
  else if (auto h = runtime::Handle::current())
    last_used_ = h->clock().now();
}

PelluskAdapter::~PelluskAdapter() = default;

std::expected<std::shared_ptr<PelluskAdapter>, RedactError> PelluskAdapter::create(std::filesystem::path model_dir,
                                                                                   PelluskAdapterOptions options) {
  std::error_code ec;
  (void)std::filesystem::status(model_dir, ec);
  if (ec || !std::filesystem::exists(model_dir, ec))
    return std::unexpected(RedactError{
        RedactError::Unavailable{fmt::format("Pellusk checkpoint not found at {}", model_dir.string())}, {}});
  const bool start = options.start_unloader;
  const auto tick = options.unload_tick;
  auto adapter = std::make_shared<PelluskAdapter>(std::move(model_dir), options);
  if (start) {
    auto h = options.runtime ? options.runtime : runtime::Handle::current();
    if (h) runtime::spawn(*h, "pellusk_idle_unloader", idle_unloader(adapter, tick));
  }
  return adapter;
}

bool PelluskAdapter::loaded() const {
  std::lock_guard lk(state_mu_);
  return model_ != nullptr;
}

std::uint64_t PelluskAdapter::loads() const {
  std::lock_guard lk(state_mu_);
  return loads_;
}

boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> PelluskAdapter::redact_batch(
    std::vector<std::string> texts) {
  using Result = std::expected<std::vector<RedactionOutput>, RedactError>;
  std::shared_ptr<PelluskModelHandle> model;
  {
    auto permit = co_await slot_lock_.acquire();
    if (!permit) co_return Result(std::unexpected(RedactError{RedactError::Unavailable{"pellusk adapter closed"}, {}}));
    const auto now = co_await runtime::now();
    std::unique_lock lk(state_mu_);
    if (!model_) {
      // A failed load is not retried at once: each try reads the whole checkpoint.
      if (failed_at_ && now - *failed_at_ < options_.load_backoff)
        co_return Result(std::unexpected(
            RedactError{RedactError::Unavailable{"pellusk::Redactor::from_dir: " + last_failure_}, {}}));
      lk.unlock();
      log::info(kTarget, log::Fields{{"model_dir", model_dir_.string()}}, "loading Pellusk model (lazy)");
      auto loader = options_.loader;
      auto dir = model_dir_;
      // Named first: g++ 12 destroys a closure temporary inside co_await twice.
      auto load = [loader, dir] { return loader(dir); };
      auto loaded = co_await runtime::spawn_blocking(std::move(load));
      const auto after = co_await runtime::now();
      lk.lock();
      if (!loaded) {
        failed_at_ = after;
        last_failure_ = loaded.error();
        co_return Result(std::unexpected(
            RedactError{RedactError::Unavailable{"pellusk::Redactor::from_dir: " + loaded.error()}, {}}));
      }
      failed_at_.reset();
      model_ = std::move(*loaded);
      ++loads_;
    }
    last_used_ = now;
    model = model_;
  }
  const auto max_tokens = options_.max_tokens;
  auto infer = [model, texts = std::move(texts), max_tokens] { return model->redact_texts(texts, max_tokens); };
  auto done = co_await runtime::spawn_blocking(std::move(infer));
  if (!done)
    co_return Result(std::unexpected(RedactError{RedactError::Runtime{"pellusk redact_batch: " + done.error()}, {}}));
  co_return Result(std::move(*done));
}

boost::asio::awaitable<bool> PelluskAdapter::unload_if_idle() {
  auto permit = co_await slot_lock_.acquire();
  if (!permit) co_return false;
  const auto now = co_await runtime::now();
  std::lock_guard lk(state_mu_);
  if (!model_ || now - last_used_ < options_.idle_after) co_return false;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - last_used_).count();
  log::info(kTarget, log::Fields{{"idle_for_secs", idle}},
            "Pellusk model idle past threshold — unloading to free ~2.8 GB");
  model_.reset();
  co_return true;
}

}  // namespace vistrel::redact
