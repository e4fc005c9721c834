#include "vistrel/audio/audio_manager/reconciliation_worker.hpp"

#include <stdexcept>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::audio_manager {
namespace {
constexpr std::string_view kTarget = "vistrel_audio::audio_manager::manager";
}

std::string panic_message(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? std::string(s) : std::string("unknown cause");
  } catch (...) {
    return "unknown cause";
  }
}

boost::asio::awaitable<void> run_reconciliation_pass(const ReconciliationHandles& h) {
  std::exception_ptr fault;
  try {
    bool active = false;
    if (h.is_audio_active) active = co_await h.is_audio_active();
    if (active) {
      log::debug(kTarget, "reconciliation: skipping background sweep during active audio session");
      co_return;
    }
    auto lease = co_await h.lock_engine();  // held for the rest of the pass
    if (!lease) co_return;
    auto n = co_await h.sweep(lease);
    if (n > 0) log::info(kTarget, "reconciliation: transcribed {} orphaned chunks", n);
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    fault = std::current_exception();
  }
  if (fault) log::error(kTarget, "reconciliation: sweep panicked, worker continues: {}", panic_message(fault));
}

boost::asio::awaitable<void> background_reconciliation_worker(ReconciliationHandles h) {
  for (;;) {
    co_await runtime::sleep_for(h.period);
    co_await run_reconciliation_pass(h);
  }
}

runtime::JoinHandle<void> spawn_reconciliation_worker(ReconciliationHandles h) {
  return runtime::spawn("audio-reconciliation", background_reconciliation_worker(std::move(h)));
}

}  // namespace vistrel::audio::audio_manager
