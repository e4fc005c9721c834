#include "vistrel/engine/sync_api/state.hpp"

namespace vistrel::engine::sync_api {

PauseGate::PauseGate() : tx_(runtime::watch::channel<bool>(false).first) {}

void PauseGate::set_paused(bool paused) { tx_.send(paused); }

bool PauseGate::paused() const { return tx_.borrow(); }

boost::asio::awaitable<bool> PauseGate::wait_open(const runtime::CancellationToken& stop) const {
  auto rx = tx_.subscribe();
  while (rx.borrow_and_update()) {
    auto changed = co_await runtime::with_cancellation(stop, rx.changed());
    if (!changed || !*changed) co_return false;
  }
  co_return !stop.is_cancelled();
}

}  // namespace vistrel::engine::sync_api
