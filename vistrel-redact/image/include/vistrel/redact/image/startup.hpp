#pragma once
// The image branch of the record start-up: the detector model on disk and intact (fetched on the
// first run when it is pinned and a base URL is set), the detector loaded, the worker started.
// Nothing here stops the engine: without a model the branch warns and starts nothing.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/redact/models/model_files.hpp"
#include "vistrel/redact/worker_control.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::redact::image {

struct ImageStartupOptions {
  ImageStartupOptions() = default;  // no aggregate: it is passed to a coroutine
  models::RfDetrConfig detector = models::rfdetr_default_config();
  models::ModelSource source = models::ModelSource::from_env();
  std::shared_ptr<WorkerControl> control;  // made when absent
};

// The worker's control, or null (after the warning "image-PII redaction enabled but couldn't load
// model; skipping: {}") when the model is missing, unpinned, damaged or does not load.
boost::asio::awaitable<std::shared_ptr<WorkerControl>> image_redaction_startup(std::vector<std::string> labels,
                                                                               std::shared_ptr<db::DatabaseManager> db,
                                                                               ImageStartupOptions options = {});

}  // namespace vistrel::redact::image
