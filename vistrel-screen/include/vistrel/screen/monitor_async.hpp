#pragma once
// The asynchronous faces of the display list: each runs its platform work on the blocking pool.
#include <boost/asio/awaitable.hpp>

#include "vistrel/screen/monitor.hpp"

namespace vistrel::screen {

boost::asio::awaitable<std::expected<std::vector<MonitorHandle>, MonitorListError>> list_monitors_detailed();
boost::asio::awaitable<std::vector<MonitorHandle>> list_monitors();
boost::asio::awaitable<std::optional<MonitorHandle>> get_monitor_by_id(std::uint32_t display_id);

}  // namespace vistrel::screen
