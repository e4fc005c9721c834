#pragma once
// The image redaction worker: one frame per iteration (FrameRedactor), 20 ms apart while frames
// are pending, 10 s when none is, 2 s after an error. Its WorkerControl stops it (shutdown) and
// pauses it between frames (the vault, through make_worker_participant).
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/redact/image/frame_redactor.hpp"
#include "vistrel/redact/worker_control.hpp"

namespace vistrel::redact::image {

struct ImageWorkerConfig {
  ImageRedactionPolicy policy;
  std::chrono::milliseconds idle_interval{10'000};
  std::chrono::milliseconds busy_interval{20};
  std::int64_t min_age_secs = 60;
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<ImagePiiDetector> detector;
  std::shared_ptr<WorkerControl> control;  // made when absent
};

// The task body: runs until the control's stop, finishing the frame in hand first.
boost::asio::awaitable<void> image_redaction_worker(ImageWorkerConfig config);

// Spawns the task body on the current runtime; its control.
std::shared_ptr<WorkerControl> start_image_redaction_worker(ImageWorkerConfig config);

}  // namespace vistrel::redact::image
