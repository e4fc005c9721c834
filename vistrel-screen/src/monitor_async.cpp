#include "vistrel/screen/monitor_async.hpp"

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::screen {

boost::asio::awaitable<std::expected<std::vector<MonitorHandle>, MonitorListError>> list_monitors_detailed() {
  std::expected<std::vector<MonitorHandle>, MonitorListError> r;
  try {
    r = co_await runtime::spawn_blocking([] { return detail::list_monitors_unguarded(); });
  } catch (...) {
    co_return std::unexpected(MonitorListError{MonitorListError::Kind::Other, "Task panicked"});
  }
  if (r) detail::publish_monitor_descriptions(*r);
  co_return r;
}

boost::asio::awaitable<std::vector<MonitorHandle>> list_monitors() {
  auto r = co_await list_monitors_detailed();
  co_return r ? std::move(*r) : std::vector<MonitorHandle>{};
}

boost::asio::awaitable<std::optional<MonitorHandle>> get_monitor_by_id(std::uint32_t display_id) {
  try {
    co_return co_await runtime::spawn_blocking([display_id] { return get_monitor_by_id_blocking(display_id); });
  } catch (const std::exception& e) {
    log::error("vistrel_screen::monitor", "Task to get monitor by ID {} panicked: {}", display_id, e.what());
  } catch (...) {
    log::error("vistrel_screen::monitor", "Task to get monitor by ID {} panicked: {}", display_id, "unknown");
  }
  co_return std::nullopt;
}

}  // namespace vistrel::screen
