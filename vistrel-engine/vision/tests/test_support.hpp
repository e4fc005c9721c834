#pragma once
// Log capture and a virtual-clock runtime for the capture management tests.
#include <memory>
#include <string>
#include <vector>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::test {

using LogCapture = vistrel::testing::LogCapture;

// A capture of the engine's own log lines (other targets are left out).
inline std::shared_ptr<LogCapture> engine_logs() {
  return std::make_shared<LogCapture>(LogCapture::Options{.target_prefix = "vistrel_engine"});
}

struct VirtualRuntime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  VirtualRuntime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
  }
};

}  // namespace vistrel::test
