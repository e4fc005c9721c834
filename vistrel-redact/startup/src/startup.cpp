#include "vistrel/redact/startup.hpp"

#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/redact/enclave.hpp"
#include "vistrel/redact/image/startup.hpp"
#include "vistrel/redact/models/model_files.hpp"
#include "vistrel/redact/onnx.hpp"
#include "vistrel/redact/pellusk_adapter.hpp"
#include "vistrel/redact/pipeline.hpp"
#include "vistrel/redact/text_worker.hpp"
#include "vistrel/redact/tinfoil.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/vault/manager.hpp"

namespace vistrel::redact {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::record";

core::EnvReader env_of(const RedactionStartupOptions& o) { return o.env ? o.env : core::process_env_reader(); }

std::shared_ptr<PiiRedactor> enclave_step(const core::EnvReader& env) {
  TinfoilConfig config;
  return TinfoilRedactor::create(std::move(config), env);
}

// The model files of the text step, their transfers ended by the worker's stop.
models::ModelSource model_source(const std::shared_ptr<WorkerControl>& control) {
  auto source = models::ModelSource::from_env();
  if (control) source.stopped = [control] { return control->stop_requested(); };
  return source;
}

boost::asio::awaitable<std::expected<std::shared_ptr<PiiRedactor>, std::string>> onnx_step(
    std::shared_ptr<WorkerControl> control) {
  log::info(kTarget, "fetching local ONNX text redactor (~278 MB INT8 on first run)");
  const auto dir = models::onnx_text_model_dir();
  auto source = model_source(control);
  if (source.override_error) log::warn(kTarget, "model manifest override not read: {}", *source.override_error);
  auto ensured = co_await models::ensure_onnx_text_model(dir, std::move(source));
  if (!ensured) co_return std::unexpected(ensured.error().to_string());
  auto load = [dir] { return OnnxRedactor::load(dir); };
  auto loaded = co_await runtime::spawn_blocking(std::move(load));
  if (!loaded) co_return std::unexpected(loaded.error().to_string());
  co_return std::shared_ptr<PiiRedactor>(std::move(*loaded));
}

boost::asio::awaitable<std::expected<std::shared_ptr<PiiRedactor>, std::string>> pellusk_step(
    std::shared_ptr<WorkerControl> control) {
  log::info(kTarget,
            "fetching local Pellusk v6 checkpoint (~2.8 GB on first run, cached at ~/.vistrel/models/pellusk-v6/)");
  const auto dir = models::pellusk_checkpoint_dir();
  auto source = model_source(control);
  auto ensured = co_await models::ensure_pellusk_checkpoint(dir, std::move(source));
  if (!ensured) co_return std::unexpected(ensured.error().to_string());
  auto made = PelluskAdapter::create(dir);
  if (!made) co_return std::unexpected(made.error().to_string());
  log::info(
      kTarget,
      "text-PII AI step: local Pellusk v6 fallback (loaded lazily on the first batch, unloaded after 60 s without "
      "work)");
  co_return std::shared_ptr<PiiRedactor>(std::move(*made));
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<PiiRedactor>> choose_text_model_step(const RedactionStartupOptions& options,
                                                                            std::shared_ptr<WorkerControl> control) {
  const auto env = env_of(options);
  if (options.backend == "tinfoil") {
    // Asked for by name: first, when an enclave is configured at all.
    if (resolve_enclave_settings(env).host_configured) {
      log::info(kTarget, "text-PII AI step: tinfoil enclave (--pii-backend tinfoil)");
      co_return enclave_step(env);
    }
    log::warn(kTarget, "--pii-backend tinfoil but no privacy-filter enclave is configured; trying the local models");
  }
  auto onnx = co_await onnx_step(control);
  if (onnx) {
    log::info(kTarget,
              "text-PII AI step: local v45_phase3 ONNX — same checkpoint as the desktop app + Tinfoil container, "
              "sub-10 ms p50 on CPU");
    co_return *onnx;
  }
  log::warn(kTarget, "local ONNX text redactor unavailable ({}); using the Pellusk v6 checkpoint as the fallback",
            onnx.error());
  if (control && control->stop_requested()) co_return nullptr;
  auto pellusk = co_await pellusk_step(control);
  if (pellusk) co_return *pellusk;
  const bool tinfoil_env = env("TINFOIL_API_KEY").has_value() || env("TINFOIL_BASE_URL").has_value();
  if (tinfoil_env) {
    log::info(kTarget, "text-PII AI step: tinfoil enclave (local adapters unavailable: pellusk={})", pellusk.error());
    co_return enclave_step(env);
  }
  log::warn(kTarget,
            "text-PII AI step disabled — both v45 ONNX and pellusk unavailable ({}), and no TINFOIL_* env vars set. "
            "Worker will run regex-only.",
            pellusk.error());
  co_return nullptr;
}

boost::asio::awaitable<void> text_redaction_startup(RedactionStartupOptions options,
                                                    std::shared_ptr<WorkerControl> control) {
  auto config = pipeline_config_from_labels(options.labels);
  auto step = co_await choose_text_model_step(options, control);
  if (control->stop_requested()) {
    control->mark_finished();
    co_return;
  }
  TextWorkerConfig worker;
  worker.db = options.db;
  worker.redactor = redaction_pipeline_new(std::move(step), std::move(config));
  worker.control = control;
  co_await text_redaction_worker(std::move(worker));
}

boost::asio::awaitable<void> image_redaction_branch(std::vector<std::string> labels,
                                                    std::shared_ptr<db::DatabaseManager> db,
                                                    std::shared_ptr<WorkerControl> control) {
  image::ImageStartupOptions image_options;
  image_options.control = control;
  image_options.source.stopped = [control] { return control->stop_requested(); };
  auto started = co_await image::image_redaction_startup(std::move(labels), std::move(db), std::move(image_options));
  // No worker (no model, or a stop came first): nothing for the shutdown to wait for.
  if (!started) control->mark_finished();
}

std::vector<std::shared_ptr<vault::VaultParticipant>> RedactionWorkers::participants() const {
  std::vector<std::shared_ptr<vault::VaultParticipant>> out;
  if (text_control) out.push_back(make_worker_participant("text redaction", text_control));
  if (image_control) out.push_back(make_worker_participant("image redaction", image_control));
  return out;
}

boost::asio::awaitable<bool> RedactionWorkers::shutdown(std::chrono::milliseconds each) {
  // Both flags first: the two workers finish their batches side by side.
  if (text_control) text_control->request_stop();
  if (image_control) image_control->request_stop();
  bool ok = true;
  if (text_control) {
    const bool text_ok = co_await stop_worker(text_control, "text redaction worker", each);
    ok = ok && text_ok;
  }
  if (image_control) {
    const bool image_ok = co_await stop_worker(image_control, "image redaction worker", each);
    ok = ok && image_ok;
  }
  co_return ok;
}

boost::asio::awaitable<std::shared_ptr<RedactionWorkers>> start_redaction_workers(RedactionStartupOptions options) {
  auto workers = std::make_shared<RedactionWorkers>();
  if (!options.text) {
    log::info(kTarget,
              "text-PII worker skipped at startup — async_pii_redaction=false. Pellusk model (~2.8 GB) will NOT be "
              "downloaded or loaded. Toggle via Settings → Privacy → AI PII removal.");
  } else {
    log::info(kTarget, "starting async PII reconciliation worker (destructive overwrite of source columns)");
    workers->text_control = std::make_shared<WorkerControl>();
    auto ex = co_await boost::asio::this_coro::executor;
    workers->text_startup =
        runtime::spawn(ex, "text_redaction_startup", text_redaction_startup(options, workers->text_control));
  }
  if (!options.image) {
    log::info(kTarget,
              "image-PII worker skipped at startup — async_image_pii_redaction=false. RF-DETR model will NOT be "
              "downloaded or loaded.");
    co_return workers;
  }
  // Detached like the text branch: a first run's model download must not hold the HTTP server.
  // The control exists from here on, so the vault and the shutdown reach the worker before it runs.
  workers->image_control = std::make_shared<WorkerControl>();
  auto ex = co_await boost::asio::this_coro::executor;
  workers->image_startup = runtime::spawn(ex, "image_redaction_startup",
                                          image_redaction_branch(options.labels, options.db, workers->image_control));
  co_return workers;
}

}  // namespace vistrel::redact
