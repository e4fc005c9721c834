#include "vistrel/screen/screenshot.hpp"

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::screen {

namespace asio = boost::asio;
using CaptureResult = std::expected<RgbaFrame, ScreenCaptureError>;

namespace {

std::mutex g_fns_mu;
detail::MonitorCaptureFns g_fns;

detail::MonitorCaptureFns current_fns() {
  std::lock_guard lk(g_fns_mu);
  return g_fns;
}

ScreenCaptureError make_error(std::string message) {
  ScreenCaptureError e;
  e.message = std::move(message);
  return e;
}

// The blocking capture as its own task: it owns the permit (when given) and releases it only
// when the capture returns, whether or not anybody still waits for the result.
asio::awaitable<CaptureResult> capture_task(std::function<CaptureResult()> job,
                                            std::optional<runtime::SemaphorePermit> permit) {
  std::function<CaptureResult()> guarded = [job = std::move(job)]() -> CaptureResult {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(make_error(fmt::format("capture task panicked: {}", e.what())));
    } catch (...) {
      return std::unexpected(make_error("capture task panicked: unknown failure"));
    }
  };
  CaptureResult r = co_await runtime::spawn_blocking(std::move(guarded));
  permit.reset();
  co_return r;
}

asio::awaitable<CaptureResult> run_capture(std::function<CaptureResult()> job,
                                           std::optional<runtime::SemaphorePermit> permit) {
  auto ex = co_await asio::this_coro::executor;
  auto handle = runtime::spawn(ex, "capture_monitor_image", capture_task(std::move(job), std::move(permit)));
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(make_error(fmt::format("capture task panicked: {}", joined.error())));
  co_return std::move(*joined);
}

asio::awaitable<CaptureResult> capture_image_with_permit(MonitorHandle monitor) {
  auto permit = co_await capture_permit().acquire();
  if (!permit) {
    co_return std::unexpected(make_error(fmt::format("macOS capture semaphore closed: {}", permit.error())));
  }
  auto fns = current_fns();
  std::function<CaptureResult()> job = [fn = std::move(fns.whole), monitor]() -> CaptureResult {
    if (fn) return fn(monitor);
    return capture_image(monitor);
  };
  std::optional<runtime::SemaphorePermit> held(std::move(*permit));
  co_return co_await run_capture(std::move(job), std::move(held));
}

}  // namespace

runtime::Semaphore& capture_permit() {
  static runtime::Semaphore permit(1);
  return permit;
}

asio::awaitable<std::expected<MonitorImage, ScreenCaptureError>> capture_monitor_image(
    MonitorHandle monitor, std::vector<std::uint32_t> excluded_window_ids) {
  auto ex = co_await asio::this_coro::executor;
  auto& clock = runtime::clock_for(ex);
  const auto start = clock.now();
  CaptureResult r;
  if (!excluded_window_ids.empty()) {
    auto fns = current_fns();
    std::function<CaptureResult()> job = [fn = std::move(fns.excluding), monitor,
                                          ids = std::move(excluded_window_ids)]() -> CaptureResult {
      if (fn) return fn(monitor, ids);
      return capture_image_excluding(monitor, ids);
    };
    r = co_await run_capture(std::move(job), std::nullopt);
  } else {
    r = co_await capture_image_with_permit(monitor);
  }
  if (!r) {
    log::debug("vistrel_screen::utils", "failed to capture monitor image: {}", r.error().message);
    co_return std::unexpected(make_error(fmt::format("monitor capture failed: {}", r.error().message)));
  }
  MonitorImage out;
  out.image = std::move(*r);
  out.duration = clock.now() - start;
  co_return out;
}

namespace detail {
MonitorCaptureFns set_monitor_capture_fns(MonitorCaptureFns fns) {
  std::lock_guard lk(g_fns_mu);
  std::swap(g_fns, fns);
  return fns;
}
}  // namespace detail

}  // namespace vistrel::screen
