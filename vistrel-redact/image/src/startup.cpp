#include "vistrel/redact/image/startup.hpp"

#include "vistrel/redact/image/worker.hpp"
#include "vistrel/redact/rfdetr.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact::image {
namespace {
// The record start-up's lines, beside the text branch's.
constexpr std::string_view kTarget = "vistrel_engine::record";
}  // namespace

boost::asio::awaitable<std::shared_ptr<WorkerControl>> image_redaction_startup(std::vector<std::string> labels,
                                                                               std::shared_ptr<db::DatabaseManager> db,
                                                                               ImageStartupOptions options) {
  if (options.source.override_error) {
    log::warn(kTarget, "model manifest override not used: {}", *options.source.override_error);
  }
  auto control = options.control ? options.control : std::make_shared<WorkerControl>();
  auto ensured = co_await models::ensure_rfdetr_model(options.detector.model_path, options.source);
  std::expected<std::shared_ptr<RfDetrDetector>, RedactError> detector = std::unexpected(RedactError{});
  if (ensured) {
    auto load = [config = options.detector] { return rfdetr_load(config); };
    detector = co_await runtime::spawn_blocking(std::move(load));
  } else {
    detector = std::unexpected(std::move(ensured.error()));
  }
  // A shutdown that came during the download (which it ends) or the load: no worker after the
  // database closed.
  if (control->stop_requested()) {
    log::info(kTarget, "image-PII worker not started: the engine is stopping");
    co_return nullptr;
  }
  if (!detector) {
    log::warn(kTarget, "image-PII redaction enabled but couldn't load model; skipping: {}",
              detector.error().to_string());
    co_return nullptr;
  }
  log::info(kTarget, "image-PII detector: rfdetr (ONNX Runtime)");
  log::info(kTarget, "starting async image-PII reconciliation worker (destructive overwrite of source JPGs)");
  ImageWorkerConfig config;
  config.policy = image_redaction_policy_from_labels(labels);
  config.db = std::move(db);
  config.detector = std::move(*detector);
  config.control = std::move(control);
  co_return start_image_redaction_worker(std::move(config));
}

}  // namespace vistrel::redact::image
