#pragma once
// The pipe scheduler: a pass every 30 s on the runtime clock takes a snapshot of the pipe table,
// reads the bus events that arrived since the last pass (meetings, workflow events, pipe
// completions), decides which enabled pipes are due, prepares each run (preset, the agent's
// files, permissions and token, the prompt texts) and hands it to a run task without waiting.
// Schedule runs go one at a time; event-triggered runs start at once.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/presets.hpp"

namespace vistrel::pipes {

inline constexpr std::chrono::seconds kSchedulerPeriod{30};

struct SchedulerOptions {
  PresetSources presets;
};

// Starts a scheduler task of a new generation on the current runtime; one already running is
// retired (its generation no longer matches, and its shutdown channel closes).
void start_scheduler(const std::shared_ptr<PipeManager>& manager, SchedulerOptions options = {});

// The task itself. It holds the manager weakly: a manager that is gone ends it.
boost::asio::awaitable<void> pipe_scheduler_loop(std::weak_ptr<PipeManager> manager, std::uint64_t generation,
                                                 runtime::watch::Receiver<bool> shutdown, SchedulerOptions options);

// One pass with a fresh state: nothing has run yet in this process and no event is pending, so
// every enabled pipe's schedule is read against its stored last run or the epoch. For timing a
// pass over a large table; due pipes are started as by the loop.
boost::asio::awaitable<void> run_scheduler_pass(std::shared_ptr<PipeManager> manager, SchedulerOptions options = {});

}  // namespace vistrel::pipes
