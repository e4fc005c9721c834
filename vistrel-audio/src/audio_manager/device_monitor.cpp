#include "vistrel/audio/audio_manager/device_monitor.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/core/record_device.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::audio_manager::device_monitor";
using boost::asio::awaitable;
using runtime::Instant;

bool contains(const DeviceSet& s, const std::string& v) { return s.contains(v); }

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::int64_t whole_seconds(runtime::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Drops restart times 300 s old or older.
void prune(std::vector<Instant>& times, Instant now) {
  std::erase_if(times, [now](Instant t) { return now - t >= kRestartWindow; });
}

// A default's change against its last-seen value; a failed read empties it.
awaitable<std::optional<std::string>> default_changed(MonitorHost& host, bool input, std::optional<std::string>& last) {
  std::expected<AudioDevice, std::string> current;
  if (input) {
    current = co_await host.default_input();
  } else {
    current = co_await host.default_output();
  }
  if (!current) {
    last.reset();
    co_return std::nullopt;
  }
  std::string text = format_audio_device(*current);
  if (last && *last == text) co_return std::nullopt;
  last = text;
  co_return text;
}

awaitable<bool> any_running_of(MonitorHost& host, DeviceType type) {
  const auto enabled = co_await host.enabled_devices();
  for (const auto& e : enabled) {
    auto d = host.parse_device(e);
    if (d && d->device_type == type && host.device_is_recording(*d)) co_return true;
  }
  co_return false;
}

// Stops and disables every entry of `devices` of `type` but `keep`.
awaitable<void> stop_others(MonitorHost& host, const DeviceSet& devices, DeviceType type, const std::string& keep,
                            std::string_view line) {
  for (const auto& e : devices) {
    if (e == keep) continue;
    auto d = host.parse_device(e);
    if (!d || d->device_type != type) continue;
    if (!line.empty()) log::info(kTarget, fmt::runtime(line), e);
    (void)co_await host.stop_and_remove_device(e);
  }
}

// ---- system default following ----

awaitable<void> initial_default_sync(MonitorHost& host, MonitorState& st) {
  st.first_cycle = false;
  if (auto in = co_await host.default_input()) {
    const std::string text = format_audio_device(*in);
    if (!host.device_is_recording(*in)) {
      log::info(kTarget, "[DEVICE_RECOVERY] initial sync: default input '{}' not active, switching", text);
      // The default first: a failed start leaves the inputs that were recording alone.
      auto started = co_await host.start_device(*in);
      if (!started) {
        log::warn(kTarget, "[DEVICE_RECOVERY] initial sync: failed to start default input {}: {}", text,
                  started.error());
      } else {
        log::info(kTarget, "[DEVICE_RECOVERY] initial sync: started default input: {}", text);
        const auto enabled = co_await host.enabled_devices();
        co_await stop_others(host, enabled, DeviceType::Input, text, "");
        st.last_default_input = text;
      }
    }
  }
  if (auto out = co_await host.default_output()) {
    const std::string text = format_audio_device(*out);
    if (!host.device_is_recording(*out)) {
      log::info(kTarget, "[DEVICE_RECOVERY] initial sync: default output '{}' not active, switching", text);
      auto started = co_await host.start_device(*out);
      if (!started) {
        log::warn(kTarget, "[DEVICE_RECOVERY] initial sync: failed to start default output {}: {}", text,
                  started.error());
      } else {
        log::info(kTarget, "[DEVICE_RECOVERY] initial sync: started default output: {}", text);
        const auto enabled = co_await host.enabled_devices();
        co_await stop_others(host, enabled, DeviceType::Output, text,
                             "[DEVICE_RECOVERY] initial sync: stopping non-default output: {}");
        st.last_default_output = text;
      }
    }
  }
}

awaitable<void> default_input_change(MonitorHost& host, MonitorState& st, const DeviceSet& cycle_copy) {
  auto changed = co_await default_changed(host, true, st.last_default_input);
  if (!changed) co_return;
  const auto disabled = co_await host.user_disabled_devices();
  if (contains(disabled, *changed)) {
    log::debug(kTarget, "[DEVICE_RECOVERY] skipping default input change: {} is user-disabled", *changed);
    co_return;
  }
  log::info(kTarget, "system default input changed to: {}", *changed);
  auto device = host.parse_device(*changed);
  if (!device) co_return;
  // Start the new input before stopping the old ones: a failed switch keeps recording.
  auto started = co_await host.start_device(*device);
  if (!started) {
    log::error(kTarget, "failed to start new default input {}: {} (will back off)", *changed, started.error());
    co_return;
  }
  log::info(kTarget, "switched to new system default input: {}", *changed);
  co_await stop_others(host, cycle_copy, DeviceType::Input, *changed, "");
}

awaitable<void> default_output_change(MonitorHost& host, MonitorState& st) {
  auto changed = co_await default_changed(host, false, st.last_default_output);
  if (!changed) co_return;
  const auto disabled = co_await host.user_disabled_devices();
  if (contains(disabled, *changed)) {
    log::debug(kTarget, "[DEVICE_RECOVERY] skipping default output change: {} is user-disabled", *changed);
    co_return;
  }
  log::info(kTarget, "[DEVICE_RECOVERY] system default output changed to: {}", *changed);
  auto device = host.parse_device(*changed);
  if (!device) co_return;
  auto started = co_await host.start_device(*device);
  if (!started) {
    log::warn(kTarget, "[DEVICE_RECOVERY] failed to start new default output {}: {} — keeping old devices running",
              *changed, started.error());
    co_return;
  }
  log::info(kTarget, "[DEVICE_RECOVERY] started new system default output: {}", *changed);
  const auto enabled = co_await host.enabled_devices();
  co_await stop_others(host, enabled, DeviceType::Output, *changed, "[DEVICE_RECOVERY] stopping old output device: {}");
}

awaitable<void> input_watchdog(MonitorHost& host, MonitorState& st) {
  const bool input_running = co_await any_running_of(host, DeviceType::Input);
  if (input_running) {
    st.input_attempts = 0;
    co_return;
  }
  auto def = co_await host.default_input();
  if (def) {
    const auto disabled = co_await host.user_disabled_devices();
    if (contains(disabled, format_audio_device(*def))) {
      st.input_attempts = 0;
      co_return;
    }
  }
  ++st.input_attempts;
  const Instant now = co_await runtime::now();
  const bool may_log =
      st.input_attempts < 11 || !st.last_input_warning || whole_seconds(now - *st.last_input_warning) > 59;
  if (!def) {
    if (may_log) {
      log::warn(kTarget, "[DEVICE_RECOVERY] no input device running and default_input_device() failed (attempt {}): {}",
                st.input_attempts, def.error());
      st.last_input_warning = now;
    }
    co_return;
  }
  const std::string text = format_audio_device(*def);
  if (may_log) {
    log::warn(kTarget, "[DEVICE_RECOVERY] no input device running (attempt {}), starting default: {}",
              st.input_attempts, text);
    st.last_input_warning = now;
  }
  auto started = co_await host.start_device(*def);
  if (!started) {
    if (may_log) {
      log::warn(kTarget, "[DEVICE_RECOVERY] failed to start input device {} (attempt {}): {}", text, st.input_attempts,
                started.error());
      st.last_input_warning = now;
    }
    co_return;
  }
  st.last_default_input = text;
  st.input_attempts = 0;
  log::info(kTarget, "[DEVICE_RECOVERY] input device restored, device={}", text);
}

awaitable<void> output_watchdog(MonitorHost& host, MonitorState& st) {
  auto reset = [&st] {
    st.output_attempts = 0;
    st.output_failure_permanent = false;
  };
  const bool output_running = co_await any_running_of(host, DeviceType::Output);
  if (output_running) {
    reset();
    co_return;
  }
  if (auto def = co_await host.default_output()) {
    const auto disabled = co_await host.user_disabled_devices();
    if (contains(disabled, format_audio_device(*def))) {
      reset();
      co_return;
    }
  }
  const auto delay = output_retry_delay(st.output_attempts, st.output_failure_permanent);
  const Instant now = co_await runtime::now();
  if (whole_seconds(now - st.last_output_attempt) < delay.count()) co_return;
  st.last_output_attempt = now;
  auto def = co_await host.default_output();
  if (!def) {
    const bool permanent = def.error().find("no display audio device found") != std::string::npos;
    ++st.output_attempts;
    st.output_failure_permanent = permanent;
    if (st.output_attempts < 4 || st.output_attempts % 30 == 0) {
      log::warn(kTarget, "[DEVICE_RECOVERY] no output device available (attempt {}, {}, next retry in {}s): {}",
                st.output_attempts, permanent ? "permanent" : "transient",
                output_retry_delay(st.output_attempts, permanent).count(), def.error());
    }
    co_return;
  }
  const std::string text = format_audio_device(*def);
  log::info(kTarget, "[DEVICE_RECOVERY] no output device running (attempt {}), starting default: {}",
            st.output_attempts, text);
  auto started = co_await host.start_device(*def);
  if (!started) {
    ++st.output_attempts;
    st.output_failure_permanent = false;
    log::warn(kTarget, "[DEVICE_RECOVERY] failed to start output device {} (attempt {}, next retry in {}s): {}", text,
              st.output_attempts, output_retry_delay(st.output_attempts, false).count(), started.error());
    co_return;
  }
  st.last_default_output = text;
  reset();
  log::info(kTarget, "[DEVICE_RECOVERY] output device restored, device={}", text);
}

// ---- central handler supervision ----

awaitable<void> supervise_handlers(MonitorHost& host, MonitorState& st) {
  st.restarted_this_cycle = false;
  Instant now = co_await runtime::now();
  if (st.restarts_suspended) {
    prune(st.restart_times, now);
    if (st.restart_times.size() <= 2) st.restarts_suspended = false;
  }
  const bool disabled = co_await host.audio_disabled();
  if (!st.restarts_suspended && !disabled) {
    const bool audio_dead = co_await host.handler_dead(CentralHandler::AudioReceiver);
    const bool transcription_dead = co_await host.handler_dead(CentralHandler::TranscriptionReceiver);
    bool restarted = false;
    if (audio_dead) {
      const auto r = co_await host.restart_if_dead(CentralHandler::AudioReceiver);
      if (r == DeadHandlerRestart::Restarted) restarted = true;
    }
    if (transcription_dead) {
      const auto r = co_await host.restart_if_dead(CentralHandler::TranscriptionReceiver);
      if (r == DeadHandlerRestart::Restarted) restarted = true;
    }
    if (restarted) {
      now = co_await runtime::now();
      st.restart_times.push_back(now);
      prune(st.restart_times, now);
      st.restarted_this_cycle = true;
      if (st.restart_times.size() > 2) {
        log::error(kTarget,
                   "central audio handlers restarted {} times in 5 min — stopping recovery to avoid restart storm",
                   st.restart_times.size());
        st.restarts_suspended = true;
      }
    }
  }

  now = co_await runtime::now();
  if (now - st.last_capability_check >= st.capability_check_interval) {
    st.last_capability_check = now;
    const bool changed = co_await host.refresh_model_capabilities();
    if (changed) {
      if (st.restarts_suspended) {
        log::info(kTarget,
                  "model capabilities changed after background download; handler restart deferred due to cooldown");
        st.capability_restart_pending = true;
        log::info(kTarget, "model capabilities changed, but central handler restart is temporarily suspended");
      } else {
        log::info(kTarget, "model capabilities changed after background download; restarting central handlers");
        const auto report = co_await host.restart_handlers_for_capability_refresh();
        if (report.any_restarted()) {
          now = co_await runtime::now();
          st.restart_times.push_back(now);
          prune(st.restart_times, now);
          bool storm = false;
          if (st.restarted_this_cycle) {
            if (st.restart_times.size() > 2) {
              log::error(kTarget,
                         "central handlers restarted {} times (including same-cycle capability update) in 5 min — "
                         "stopping recovery to avoid restart storm",
                         st.restart_times.size());
              st.restarts_suspended = true;
              storm = true;
            }
            log::debug(kTarget,
                       "model capability refresh requested; handlers were already restarted earlier this cycle, and "
                       "restarted again to pick up updated model state");
          } else {
            st.restarted_this_cycle = true;
            if (st.restart_times.size() > 2) {
              log::error(kTarget,
                         "central handlers restarted {} times in 5 min (including model refresh path) — stopping "
                         "recovery to avoid restart storm",
                         st.restart_times.size());
              st.restarts_suspended = true;
              storm = true;
            }
          }
          if (!storm) st.capability_restart_pending = false;
        } else {
          log::warn(kTarget, "model capability restart requested but no handlers restarted; keeping request pending");
          st.capability_restart_pending = true;
        }
      }
      co_await host.backfill_speakers();
    }
  }

  if (st.capability_restart_pending && !st.restarts_suspended && !st.restarted_this_cycle) {
    const auto report = co_await host.restart_handlers_for_capability_refresh();
    if (report.any_restarted()) {
      now = co_await runtime::now();
      st.restart_times.push_back(now);
      prune(st.restart_times, now);
      if (st.restart_times.size() > 2) {
        log::error(kTarget,
                   "central handlers restarted {} times while applying pending model changes — stopping recovery to "
                   "avoid restart storm",
                   st.restart_times.size());
        st.restarts_suspended = true;
      } else {
        st.capability_restart_pending = false;
      }
    } else {
      log::warn(kTarget,
                "model capability restart was requested but handlers did not restart; keeping request pending");
    }
  }
}

// ---- pinned-input fallback ----

// The members in their published order (the bus keeps the order it is given).
void publish_fallback(MonitorHost& host, FallbackState state, const PinnedFallback& f) {
  nlohmann::ordered_json payload;
  payload["state"] = state == FallbackState::engaged ? "engaged" : "cleared";
  payload["pinned_device"] = f.pinned_device;
  payload["fallback_device"] = f.fallback_device;
  host.publish(fallback_event_name(state), payload);
}

bool past_grace(Instant since, Instant now) { return since <= now && now - since >= kPinnedGrace; }

awaitable<void> pinned_fallback(MonitorHost& host, MonitorState& st) {
  const bool follow_default = co_await host.use_system_default_audio();
  if (follow_default) {
    if (st.fallback && st.fallback->started_by_us)
      (void)co_await host.stop_and_remove_device(st.fallback->fallback_device);
    st.fallback.reset();
    st.missing_since.clear();
    st.warned_defaults.clear();
    co_return;
  }
  DeviceSet recording;
  bool input_recording = false;
  for (const auto& d : host.recording_devices()) {
    recording.insert(format_audio_device(d));
    if (d.device_type == DeviceType::Input) input_recording = true;
  }
  const auto enabled = co_await host.enabled_devices();
  const auto disabled = co_await host.user_disabled_devices();
  DeviceSet pinned;
  for (const auto& e : enabled) {
    auto d = host.parse_device(e);
    if (d && d->device_type == DeviceType::Input && !contains(disabled, e)) pinned.insert(e);
  }
  const Instant now = co_await runtime::now();
  for (const auto& p : pinned) {
    if (contains(recording, p)) {
      st.missing_since.erase(p);
    } else {
      st.missing_since.try_emplace(p, now);
    }
  }
  std::erase_if(st.missing_since, [&](const auto& kv) { return !contains(pinned, kv.first); });

  std::optional<std::string> def;
  if (auto d = co_await host.default_input()) def = format_audio_device(*d);

  if (!st.fallback) {
    if (input_recording) co_return;
    std::optional<std::pair<std::string, Instant>> chosen;
    bool any_past = false;
    for (const auto& [dev, since] : st.missing_since) {
      if (!past_grace(since, now)) continue;
      any_past = true;
      if (!chosen || since < chosen->second) chosen = std::pair{dev, since};
    }
    if (!chosen) co_return;
    if (!def || *def == chosen->first || contains(disabled, *def)) {
      if (def && contains(disabled, *def) && any_past && !contains(st.warned_defaults, *def)) {
        std::vector<std::string> missing;
        for (const auto& [dev, _] : st.missing_since) missing.push_back(dev);
        log::info(kTarget,
                  "[PINNED_FALLBACK] pinned input(s) {} missing past grace, but system default '{}' is user-disabled — "
                  "no fallback engaged",
                  missing, *def);
        st.warned_defaults.insert(*def);
      }
      co_return;
    }
    PinnedFallback f{*def, chosen->first, !contains(recording, *def)};
    if (f.started_by_us) {
      auto device = host.parse_device(f.fallback_device);
      if (!device) {
        log::warn(kTarget, "[PINNED_FALLBACK] unparseable default input '{}': {}", f.fallback_device, device.error());
        co_return;
      }
      auto started = co_await host.start_device(*device);
      if (!started) {
        log::warn(kTarget, "[PINNED_FALLBACK] failed to engage fallback '{}' for pinned '{}': {}", f.fallback_device,
                  f.pinned_device, started.error());
        co_return;
      }
    }
    log::info(kTarget,
              "[PINNED_FALLBACK] pinned input '{}' missing > {}s, capturing from system default '{}' until it returns",
              f.pinned_device, kPinnedGrace.count(), f.fallback_device);
    publish_fallback(host, FallbackState::engaged, f);
    st.fallback = std::move(f);
    st.warned_defaults.clear();
    co_return;
  }

  std::string_view reason;
  if (contains(recording, st.fallback->pinned_device)) {
    reason = "pinned input returned";
  } else if (contains(pinned, st.fallback->pinned_device)) {
    co_return;
  } else {
    reason = "user removed pinned device";
  }
  PinnedFallback f = std::move(*st.fallback);
  st.fallback.reset();
  log::info(kTarget, "[PINNED_FALLBACK] clearing fallback '{}' for pinned '{}': {}", f.fallback_device, f.pinned_device,
            reason);
  if (f.started_by_us) {
    auto stopped = co_await host.stop_and_remove_device(f.fallback_device);
    if (!stopped)
      log::debug(kTarget, "[PINNED_FALLBACK] stop_device({}) on clear: {}", f.fallback_device, stopped.error());
  }
  publish_fallback(host, FallbackState::cleared, f);
  st.warned_defaults.clear();
}

// ---- the device steps ----

void classify_start_error(const std::string& e) {
  if (e.find("already running") != std::string::npos || e.find("not found") != std::string::npos) return;
  if (e.find("callback never fired") != std::string::npos) {
    log::warn(kTarget, "device check transient error (will retry): {}", e);
  } else if (e.find("declined TCCs") != std::string::npos ||
             e.find("Screen recording permission denied") != std::string::npos) {
    log::warn(kTarget, "device check: permission not granted (will retry): {}", e);
  } else {
    log::error(kTarget, "device check error: {}", e);
  }
}

awaitable<void> pending_restarts(MonitorHost& host, MonitorState& st) {
  const auto disabled = co_await host.user_disabled_devices();
  const bool follow_default = co_await host.use_system_default_audio();
  const DeviceSet pending = st.pending_restarts;
  for (const auto& name : pending) {
    if (contains(disabled, name)) {
      st.pending_restarts.erase(name);
      continue;
    }
    auto device = host.parse_device(name);
    if (!device) {
      log::debug(kTarget, "Device name {} invalid: {}", name, device.error());
      continue;
    }
    if (follow_default) {
      std::expected<AudioDevice, std::string> def;
      if (device->device_type == DeviceType::Input) {
        def = co_await host.default_input();
      } else {
        def = co_await host.default_output();
      }
      if (def) {
        auto started = co_await host.start_device(*def);
        if (started) {
          log::info(kTarget, "restarted with system default device: {}", format_audio_device(*def));
          st.pending_restarts.erase(name);
          continue;
        }
      }
    }
    auto started = co_await host.start_device(*device);
    if (started) {
      log::info(kTarget, "[DEVICE_RECOVERY] successfully restarted device {}", name);
      st.pending_restarts.erase(name);
    } else {
      log::warn(kTarget, "[DEVICE_RECOVERY] failed to restart device {}: {}", name, started.error());
    }
  }
}

awaitable<void> missing_devices(MonitorHost& host, MonitorState& st, const DeviceSet& cycle_copy,
                                const std::vector<AudioDevice>& listed) {
  for (const auto& entry : cycle_copy) {
    auto device = host.parse_device(entry);
    if (!device) continue;
    if (host.running_flag(*device) && !listed.empty() && std::ranges::find(listed, *device) == listed.end()) {
      log::info(kTarget, "Device {} disconnected", entry);
      (void)co_await host.stop_and_remove_device(entry);
      st.pending_restarts.insert(entry);
      continue;
    }
    const bool running = co_await host.is_running();
    if (!running) co_return;
    const auto fresh = co_await host.enabled_devices();
    const auto disabled = co_await host.user_disabled_devices();
    if (!contains(fresh, entry) || contains(disabled, entry)) continue;
    auto started = co_await host.start_device(*device);
    if (!started) classify_start_error(started.error());
  }
}

}  // namespace

std::chrono::seconds output_retry_delay(std::uint32_t attempts, bool permanent) {
  if (attempts == 0) return std::chrono::seconds(0);
  const std::int64_t cap = permanent ? 120 : 8;
  const std::int64_t pow = std::int64_t{1} << std::min<std::uint32_t>(attempts, 10);
  return std::chrono::seconds(std::min(pow, cap));
}

std::vector<std::string> legacy_sentinel_entries(const DeviceSet& devices) {
  std::vector<std::string> out;
  for (const auto& e : devices)
    if (iequals(trim(e), "default")) out.push_back(e);
  return out;
}

std::vector<std::string> legacy_output_entries(const DeviceSet& devices) {
  std::vector<std::string> out;
  for (const auto& e : devices)
    if (e.find("Display") != std::string::npos && e.find("(output)") != std::string::npos) out.push_back(e);
  return out;
}

std::optional<std::string> find_legacy_default_entry(const DeviceSet& devices) {
  auto all = legacy_sentinel_entries(devices);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::string> find_display_output_entry(const DeviceSet& devices) {
  auto all = legacy_output_entries(devices);
  if (all.empty()) return std::nullopt;
  return all.front();
}

awaitable<MonitorState> initial_monitor_state(MonitorHost& host) {
  MonitorState st;
  (void)co_await default_changed(host, true, st.last_default_input);
  (void)co_await default_changed(host, false, st.last_default_output);
  const Instant now = co_await runtime::now();
  // The clock may not reach an hour (or 30 s) back; the start itself then.
  const auto back = [now](runtime::Duration d) { return now.time_since_epoch() >= d ? now - d : now; };
  st.last_output_attempt = back(std::chrono::hours(1));
  st.last_capability_check = back(kCapabilityCheckInterval);
  co_return st;
}

awaitable<void> run_monitor_cycle(MonitorHost& host, MonitorState& st) {
  const bool running = co_await host.is_running();
  if (!running) co_return;

  if (events::AUDIO_INVALIDATE_REQUESTED.exchange(false)) {
    log::info(kTarget,
              "[DEVICE_RECOVERY] audio stream invalidation requested (wake/display change), restarting all devices");
    const auto enabled = co_await host.enabled_devices();
    for (const auto& e : enabled) {
      auto d = host.parse_device(e);
      if (d) (void)co_await host.stop_device(*d);
    }
    co_return;
  }

  std::vector<AudioDevice> listed;
  if (auto got = co_await host.list_devices()) listed = std::move(*got);
  if (listed.empty()) {
    log::warn(
        kTarget,
        "[DEVICE_RECOVERY] device list returned empty (transient SCK failure?), skipping availability checks this "
        "cycle");
  }

  if (!st.legacy_migrated) {
    const auto before = co_await host.enabled_devices();
    for (const auto& e : legacy_sentinel_entries(before)) {
      log::info(kTarget,
                "[DEVICE_RECOVERY] dropping legacy '{}' sentinel from enabled_devices (use_system_default_audio "
                "supersedes it)",
                e);
      co_await host.remove_enabled_entry(e);
    }
  }
  const DeviceSet cycle_copy = co_await host.enabled_devices();
  if (!st.legacy_migrated) {
    st.legacy_migrated = true;
    const auto legacy = legacy_output_entries(cycle_copy);
    if (!legacy.empty()) {
      const std::string target = format_audio_device(AudioDevice{std::string("System Audio"), DeviceType::Output});
      log::info(kTarget, "[DEVICE_RECOVERY] migrating legacy output devices {} → {}", legacy, target);
      for (const auto& e : legacy) (void)co_await host.stop_and_remove_device(e);
      // Named: an aggregate argument of an awaited call is destroyed twice by g++ 12.
      AudioDevice system_audio{std::string("System Audio"), DeviceType::Output};
      (void)co_await host.start_device(system_audio);
    }
  }

  const bool follow_default = co_await host.use_system_default_audio();
  if (follow_default) {
    if (st.first_cycle) co_await initial_default_sync(host, st);
    co_await default_input_change(host, st, cycle_copy);
    co_await default_output_change(host, st);
    co_await input_watchdog(host, st);
    co_await output_watchdog(host, st);
  }

  const auto finished = host.finished_recordings();
  if (!finished.empty()) {
    const auto disabled = co_await host.user_disabled_devices();
    for (const auto& d : finished) {
      const std::string name = format_audio_device(d);
      if (contains(disabled, name)) {
        log::debug(kTarget, "[DEVICE_RECOVERY] stale handle for user-disabled device {}, cleaning up only", name);
        (void)co_await host.cleanup_stale_device(name);
      } else {
        log::warn(kTarget, "[DEVICE_RECOVERY] detected stale recording handle for {}, cleaning up for restart", name);
        (void)co_await host.cleanup_stale_device(name);
        st.pending_restarts.insert(name);
      }
    }
  }

  co_await supervise_handlers(host, st);
  co_await pending_restarts(host, st);
  co_await missing_devices(host, st, cycle_copy, listed);
  co_await pinned_fallback(host, st);
}

awaitable<void> device_monitor_task(std::shared_ptr<MonitorHost> host) {
  auto st = co_await initial_monitor_state(*host);
  for (;;) {
    co_await run_monitor_cycle(*host, st);
    co_await runtime::sleep_for(kMonitorCycle);
  }
}

}  // namespace vistrel::audio
