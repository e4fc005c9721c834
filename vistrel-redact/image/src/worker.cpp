#include "vistrel/redact/image/worker.hpp"

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::redact::image {
namespace {

constexpr std::string_view kTarget = "vistrel_redact::image::worker";
constexpr std::chrono::seconds kErrorBackoff{2};

bool changed(const FrameRedactorStats& a, const FrameRedactorStats& b) {
  return a.redacted != b.redacted || a.skipped_missing != b.skipped_missing || a.set_aside != b.set_aside;
}

}  // namespace

boost::asio::awaitable<void> image_redaction_worker(ImageWorkerConfig config) {
  auto control = config.control ? config.control : std::make_shared<WorkerControl>();
  FrameRedactor redactor(config.db, config.detector, config.policy, config.min_age_secs);
  log::info(kTarget, "starting image redaction reconciliation worker redactor={} version={}", config.detector->name(),
            config.detector->version());
  FrameRedactorStats reported;
  for (;;) {
    // A frame in hand is finished before a stop or a pause takes effect: no file is left
    // half-replaced and no stamp is lost.
    if (!co_await control->begin_batch()) break;
    auto outcome = co_await redactor.redact_next();
    control->end_batch();
    std::chrono::milliseconds wait = config.busy_interval;
    if (!outcome) {
      log::warn(kTarget, "image reconciliation error; backing off error={}", outcome.error().to_string());
      wait = kErrorBackoff;
    } else if (*outcome == FrameOutcome::nothing_pending) {
      wait = config.idle_interval;
      const auto& now = redactor.stats();
      if (changed(now, reported)) {
        log::info(kTarget,
                  "image redaction drained: {} redacted, {} stamped unchanged (file missing or not a still image), "
                  "{} set aside after repeated failures",
                  now.redacted - reported.redacted, now.skipped_missing - reported.skipped_missing,
                  now.set_aside - reported.set_aside);
        reported = now;
      }
    }
    if (!co_await control->sleep(wait)) break;
  }
  control->mark_finished();
}

std::shared_ptr<WorkerControl> start_image_redaction_worker(ImageWorkerConfig config) {
  if (!config.control) config.control = std::make_shared<WorkerControl>();
  auto control = config.control;
  runtime::spawn("image-redaction-worker", image_redaction_worker(std::move(config))).detach();
  return control;
}

}  // namespace vistrel::redact::image
