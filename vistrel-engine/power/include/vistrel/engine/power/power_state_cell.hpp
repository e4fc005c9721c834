#pragma once
// The last sampled power state, shared by its readers (snapshot compaction): "on AC, Nominal"
// until the first sample. The power manager's loop stores its samples here; `run` samples on its
// own, every 10 s off the async threads.
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/power/power_source.hpp"
#include "vistrel/runtime/cancellation.hpp"

namespace vistrel::engine::power {

class PowerStateCell {
 public:
  static constexpr std::chrono::seconds kSampleInterval{10};
  explicit PowerStateCell(std::shared_ptr<PowerSource> source) : source_(std::move(source)) {}
  PowerState current() const;
  void store(const PowerState& s);
  // Samples at once, then every kSampleInterval, until `stop`.
  boost::asio::awaitable<void> run(runtime::CancellationToken stop);

 private:
  std::shared_ptr<PowerSource> source_;
  mutable std::mutex mu_;
  PowerState state_{};
};

}  // namespace vistrel::engine::power
