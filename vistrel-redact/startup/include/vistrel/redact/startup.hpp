#pragma once
// The redaction part of the record start-up: says which of the two background workers start,
// starts each from a detached task (model files, the model step's choice or the detector, the
// worker), and stops both before the database closes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/redact/redaction.hpp"
#include "vistrel/redact/worker_control.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::vault {
class VaultParticipant;
}
namespace vistrel::redact {

struct RedactionStartupOptions {
  RedactionStartupOptions() = default;  // no aggregate: it travels into coroutines
  bool text = false;                    // async_pii_redaction
  bool image = false;                   // async_image_pii_redaction
  std::vector<std::string> labels;
  std::string backend = "local";  // "tinfoil": the enclave is tried first
  std::shared_ptr<db::DatabaseManager> db;
  core::EnvReader env;  // empty: the process's
};

// What the start-up keeps of the workers: their stops, for the vault and the shutdown.
class RedactionWorkers {
 public:
  std::shared_ptr<WorkerControl> text_control;   // set as soon as the text worker is asked for
  std::shared_ptr<WorkerControl> image_control;  // set as soon as the image worker is asked for
  runtime::JoinHandle<void> text_startup;
  runtime::JoinHandle<void> image_startup;

  // The vault's participants of the workers asked for (even before they started).
  std::vector<std::shared_ptr<vault::VaultParticipant>> participants() const;
  // Stops both, each waited at most `each`; true when both ended in time.
  boost::asio::awaitable<bool> shutdown(std::chrono::milliseconds each = std::chrono::seconds(5));
};

// The four decisions, in order: the text worker skipped or started, the image worker skipped or
// started, each from a detached task (a model download never holds the start-up).
boost::asio::awaitable<std::shared_ptr<RedactionWorkers>> start_redaction_workers(RedactionStartupOptions options);

// The model step of the text pipeline: local ONNX, else Pellusk, else the enclave when asked
// for by the environment, else none; each failure logged and the next tried. A stop of
// `control` ends a model download under way.
boost::asio::awaitable<std::shared_ptr<PiiRedactor>> choose_text_model_step(
    const RedactionStartupOptions& options, std::shared_ptr<WorkerControl> control = nullptr);

// The detached task: the model step, the pipeline, the worker under `control`.
boost::asio::awaitable<void> text_redaction_startup(RedactionStartupOptions options,
                                                    std::shared_ptr<WorkerControl> control);

// The image branch's detached task: the detector model, the worker under `control`; without a
// worker the control is marked finished.
boost::asio::awaitable<void> image_redaction_branch(std::vector<std::string> labels,
                                                    std::shared_ptr<db::DatabaseManager> db,
                                                    std::shared_ptr<WorkerControl> control);

}  // namespace vistrel::redact
