#include "vistrel/audio/core/source_buffer.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "vistrel/runtime/log.hpp"

namespace vistrel::audio {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::core::source_buffer";

constexpr std::array<std::string_view, 5> kVirtual = {"blackhole", "vb-audio", "virtual", "loopback", "monitor"};
constexpr std::array<std::string_view, 3> kAirPods = {"airpods pro", "airpods max", "airpods"};
constexpr std::array<std::string_view, 25> kHeadsets = {
    "bluetooth",    "wh-1000x",   "wf-1000x",   "wl-1000x",    "quietcomfort",
    "bose 700",     "bose nc",    "freebuds",   "galaxy buds", "surface headphones",
    "beats studio", "beats solo", "beats flex", "powerbeats",  "jabra",
    "plantronics",  "poly",       "sennheiser", "momentum",    "jbl tune",
    "jbl live",     "anker",      "soundcore",  "taotronics",  "mpow"};
constexpr std::array<std::string_view, 7> kBtMarkers = {" bt ",         " bt\t",           "(bt)", "bt-", "-bt-",
                                                        "wireless mic", "wireless headset"};
constexpr std::array<std::string_view, 13> kWired = {
    "built-in", "internal", "integrated microphone", "microphone array",      "macbook", "imac", "hdmi", "displayport",
    "realtek",  "intel",    "smart sound",           "high definition audio", "usb"};

bool contains(std::string_view name, std::string_view part) { return name.find(part) != std::string_view::npos; }

template <std::size_t N>
bool any_of(std::string_view name, const std::array<std::string_view, N>& list) {
  return std::ranges::any_of(list, [name](std::string_view e) { return contains(name, e); });
}

}  // namespace

std::string_view transport_name(DeviceTransport transport) {
  switch (transport) {
    case DeviceTransport::wired:
      return "wired";
    case DeviceTransport::bluetooth:
      return "bluetooth";
    case DeviceTransport::unknown:
      break;
  }
  return "unknown";
}

double transport_gap_factor(DeviceTransport transport) { return transport == DeviceTransport::wired ? 3.0 : 1.5; }

DeviceTransport classify_transport(std::string_view name) {
  if (any_of(name, kVirtual)) return DeviceTransport::wired;
  if (any_of(name, kAirPods) || any_of(name, kHeadsets) || any_of(name, kBtMarkers)) return DeviceTransport::bluetooth;
  if (contains(name, "wireless") && !contains(name, "wifi") && !contains(name, "wi-fi")) {
    return DeviceTransport::bluetooth;
  }
  if (any_of(name, kWired)) return DeviceTransport::wired;
  return DeviceTransport::unknown;
}

SourceBuffer::SourceBuffer(std::string display_name, DeviceTransport transport, std::uint32_t sample_rate)
    : name_(std::move(display_name)), sample_rate_(sample_rate), transport_(transport) {
  log::debug(kTarget, "SourceBuffer created for '{}' ({})", name_, transport_name(transport_));
}

void SourceBuffer::push(std::span<const float> samples, runtime::Instant arrival) {
  if (samples.empty() || sample_rate_ == 0) return;
  const double duration_ms = static_cast<double>(samples.size()) / sample_rate_ * 1000.0;
  if (has_average_) {
    average_ms_ = 0.8 * average_ms_ + 0.2 * duration_ms;
  } else {
    average_ms_ = duration_ms;
    has_average_ = true;
  }
  const double expected = average_ms_;
  if (last_arrival_) {
    const double elapsed = std::chrono::duration<double, std::milli>(arrival - *last_arrival_).count();
    if (elapsed > expected * transport_gap_factor(transport_)) {
      const double gap = std::min(elapsed - expected, kMaxGapFillMs);
      const auto k = static_cast<std::uint64_t>(std::llround(gap * sample_rate_ / 1000.0));
      if (transport_ != DeviceTransport::wired) {
        log::debug(kTarget,
                   "[{}] bluetooth gap: {:.1f}ms elapsed (expected {:.1f}ms) → inserting {:.1f}ms silence ({} samples)",
                   name_, elapsed, expected, gap, k);
      } else if (elapsed >= kWiredWarnGapMs) {
        log::warn(
            kTarget,
            "[{}] large gap on wired device: {:.1f}ms elapsed (expected {:.1f}ms) → inserting {:.1f}ms silence ({} "
            "samples)",
            name_, elapsed, expected, gap, k);
      } else {
        log::debug(kTarget,
                   "[{}] wired gap: {:.1f}ms elapsed (expected {:.1f}ms) → inserting {:.1f}ms silence ({} samples)",
                   name_, elapsed, expected, gap, k);
      }
      samples_.insert(samples_.end(), k, 0.0F);
      ++gaps_;
      silence_samples_ += k;
    }
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  last_arrival_ = arrival;
  ++chunks_;
}

std::vector<float> SourceBuffer::drain() {
  std::vector<float> out(samples_.begin(), samples_.end());
  samples_.clear();
  return out;
}

void SourceBuffer::drain_into(std::vector<float>& out) {
  out.insert(out.end(), samples_.begin(), samples_.end());
  samples_.clear();
}

void SourceBuffer::log_stats() const {
  const double silence_ms = sample_rate_ == 0 ? 0.0 : static_cast<double>(silence_samples_) / sample_rate_ * 1000.0;
  log::debug(kTarget, "[{}] source-buffer stats: {} chunks, {} gaps, {:.0f}ms silence inserted", name_, chunks_, gaps_,
             silence_ms);
}

}  // namespace vistrel::audio
