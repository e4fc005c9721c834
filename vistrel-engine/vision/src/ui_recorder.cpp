#include "vistrel/engine/vision/ui_recorder.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/input/input_tap.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/uuid.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine {
namespace {

namespace rec = a11y::recorder;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vistrel_engine::ui_recorder";
constexpr runtime::Duration kScrollQuiet = 300ms;
constexpr runtime::Duration kStaleAfter = 30s;

std::int64_t unix_seconds_now() {
  const auto h = runtime::Handle::current();
  const auto t = h ? h->clock().system_now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string bounds_json(const rec::ElementRect& r) {
  std::string out = "{\"height\":";
  core::json_append_f64(out, r.height);
  out += ",\"width\":";
  core::json_append_f64(out, r.width);
  out += ",\"x\":";
  core::json_append_f64(out, r.x);
  out += ",\"y\":";
  core::json_append_f64(out, r.y);
  out += '}';
  return out;
}

struct LinkEntry {
  bool linked = false;
  std::uint64_t corr_id = 0;
};

struct Batch {
  std::vector<db::UiEventRow> rows;
  std::vector<LinkEntry> links;
  bool empty() const { return rows.empty(); }
  void clear() {
    rows.clear();
    links.clear();
  }
};

struct LoopState {
  UiRowSettings rows;
  UiEventWriter writer;
  UiRecorderLinks links;
  Batch batch;
  std::uint32_t consecutive_failures = 0;
};

// One write of the batch. Rows of a failed write stay in the batch for the next attempt;
// under lasting contention the oldest are dropped so that `batch_size` remain.
boost::asio::awaitable<void> flush_ui_events(LoopState& st) {
  auto& b = st.batch;
  if (b.empty()) co_return;
  const std::size_t keep = static_cast<std::size_t>(std::max<std::uint64_t>(st.rows.batch_size, 1));
  if (st.consecutive_failures > 3 && b.rows.size() > 2 * keep) {
    const std::size_t drop = b.rows.size() - keep;
    b.rows.erase(b.rows.begin(), b.rows.begin() + static_cast<std::ptrdiff_t>(drop));
    b.links.erase(b.links.begin(), b.links.begin() + static_cast<std::ptrdiff_t>(drop));
    log::warn(kTarget, "UI recorder: dropped {} old events during DB contention (kept {})", drop, keep);
  }
  std::vector<db::UiEventRow> rows = b.rows;
  auto result = co_await st.writer(std::move(rows));
  if (!result) {
    ++st.consecutive_failures;
    if (st.consecutive_failures <= 3)
      log::error(kTarget, "Failed to insert UI events batch: {}", result.error());
    else
      log::debug(kTarget, "Failed to insert UI events batch (failure #{}): {}", st.consecutive_failures,
                 result.error());
    co_return;
  }
  const auto& ids = *result;
  log::debug(kTarget, "Flushed {} UI events to database", ids.size());
  auto& status = ui_recorder_status();
  if (!ids.empty()) {
    status.events_inserted.fetch_add(ids.size());
    status.last_event_at.store(static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds_now(), 0)));
  }
  st.consecutive_failures = 0;
  if (st.links.frame_linker) {
    const std::size_t n = std::min(b.links.size(), ids.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!b.links[i].linked) continue;
      auto sent = st.links.frame_linker->try_send(FrameLinkerMessage::event_persisted(b.links[i].corr_id, ids[i]));
      if (!sent)
        log::warn(kTarget, "frame linker channel full or closed; dropping event persisted (row_id={}, corr_id={})",
                  ids[i], b.links[i].corr_id);
    }
  }
  b.clear();
}

bool is_keyboard(const rec::UiEventData& d) {
  return std::holds_alternative<rec::Key>(d) || std::holds_alternative<rec::Text>(d);
}

}  // namespace

UiRecorderStatus& ui_recorder_status() {
  static UiRecorderStatus status;
  return status;
}

nlohmann::ordered_json ui_recorder_status_json(const UiRecorderStatus& s) {
  nlohmann::ordered_json j;
  j["configured"] = s.configured.load();
  j["running"] = s.running.load();
  j["clipboard_capture"] = s.clipboard_capture.load();
  j["input_tap_running"] = s.input_tap_running.load();
  j["app_events_running"] = s.app_events_running.load();
  j["events_inserted"] = s.events_inserted.load();
  j["last_event_at"] = s.last_event_at.load();
  return j;
}

void mark_ui_recorder_disabled() {
  log::info(kTarget, "UI event capture is disabled");
  auto& s = ui_recorder_status();
  s.configured = false;
  s.running = false;
  s.clipboard_capture = false;
  s.input_tap_running = false;
  s.app_events_running = false;
}

std::uint64_t next_correlation_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

UiEventWriter db_ui_event_writer(std::shared_ptr<db::DatabaseManager> database) {
  return [database](std::vector<db::UiEventRow> rows)
             -> boost::asio::awaitable<std::expected<std::vector<std::int64_t>, std::string>> {
    db::WriteOp op = db::InsertUiEvents{std::move(rows)};
    auto reply = co_await database->submit(std::move(op));
    if (!reply) co_return std::unexpected(reply.error().to_string());
    co_return std::move(reply->ids);
  };
}

db::UiEventRow ui_event_row(const rec::UiEvent& ev, const std::string& session_id) {
  db::UiEventRow r;
  r.timestamp = db::format_db_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(ev.timestamp));
  r.session_id = session_id;
  r.relative_ms = static_cast<std::int64_t>(ev.relative_ms);
  r.event_type = std::string(rec::ui_event_type_name(ev.data));
  r.app_name = ev.app_name;
  r.window_title = ev.window_title;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, rec::Click>) {
          r.x = d.x, r.y = d.y;
          r.button = d.button, r.click_count = d.click_count, r.modifiers = d.modifiers.bits;
        } else if constexpr (std::is_same_v<T, rec::Move>) {
          r.x = d.x, r.y = d.y;
        } else if constexpr (std::is_same_v<T, rec::Scroll>) {
          r.x = d.x, r.y = d.y, r.delta_x = d.delta_x, r.delta_y = d.delta_y;
        } else if constexpr (std::is_same_v<T, rec::Key>) {
          r.key_code = d.key_code, r.modifiers = d.modifiers.bits;
        } else if constexpr (std::is_same_v<T, rec::Text>) {
          r.text_content = d.text;
        } else if constexpr (std::is_same_v<T, rec::AppSwitch>) {
          r.text_content = d.app_name;
          r.app_name = d.app_name;
          r.app_pid = d.pid;
        } else if constexpr (std::is_same_v<T, rec::WindowFocus>) {
          r.text_content = d.window_title ? *d.window_title : d.app_name;
          r.app_name = d.app_name;
          r.window_title = d.window_title;
        } else if constexpr (std::is_same_v<T, rec::Clipboard>) {
          r.text_content = d.content;
          r.modifiers = static_cast<std::int32_t>(static_cast<unsigned char>(d.operation));
        }
      },
      ev.data);
  if (r.text_content) r.text_length = static_cast<std::int32_t>(r.text_content->size());
  r.browser_url = ev.browser_url;
  if (ev.element) {
    r.element_role = ev.element->role;
    r.element_name = ev.element->name;
    r.element_value = ev.element->value;
    r.element_description = ev.element->description;
    r.element_automation_id = ev.element->automation_id;
    if (ev.element->bounds) r.element_bounds = bounds_json(*ev.element->bounds);
  }
  return r;
}

std::optional<CaptureTrigger> ui_event_trigger(const rec::UiEvent& ev, const db::UiEventRow& row, bool ignored) {
  return std::visit(
      [&](const auto& d) -> std::optional<CaptureTrigger> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, rec::Click>) {
          return CaptureTrigger::click_at(d.x, d.y, ClickData{d.button, d.click_count, d.modifiers.bits});
        } else if constexpr (std::is_same_v<T, rec::Key>) {
          return CaptureTrigger::of(CaptureTriggerKind::KeyPress);
        } else if constexpr (std::is_same_v<T, rec::Text>) {
          return CaptureTrigger::of(CaptureTriggerKind::TypingPause);
        } else if constexpr (std::is_same_v<T, rec::AppSwitch>) {
          if (ignored) return std::nullopt;
          return CaptureTrigger::app_switch(row.app_name.value_or(""));
        } else if constexpr (std::is_same_v<T, rec::WindowFocus>) {
          if (ignored) return std::nullopt;
          return CaptureTrigger::window_focus(row.window_title.value_or(""));
        } else if constexpr (std::is_same_v<T, rec::Clipboard>) {
          return CaptureTrigger::of(CaptureTriggerKind::Clipboard);
        } else {
          return std::nullopt;  // moves; scrolls come from the burst tracker
        }
      },
      ev.data);
}

boost::asio::awaitable<void> ui_recorder_loop(rec::UiRecorderHandle handle, std::vector<core::WindowPattern> patterns,
                                              UiRowSettings rows, std::shared_ptr<std::atomic<bool>> stop,
                                              UiEventWriter writer, UiRecorderLinks links) {
  const std::string session_id = core::random_uuid_v4();
  log::info(kTarget, "UI recording session started: {}", session_id);
  LoopState st{rows, std::move(writer), std::move(links), {}, 0};
  st.batch.rows.reserve(rows.batch_size);
  st.batch.links.reserve(rows.batch_size);
  const runtime::Duration flush_interval = std::chrono::milliseconds(rows.flush_interval_ms);
  runtime::Instant last_flush = co_await runtime::now();
  std::optional<std::uint64_t> scroll_id;
  std::optional<runtime::Instant> scroll_at;

  auto handle_event = [&](const rec::UiEvent& ev, runtime::Instant now) {
    db::UiEventRow row = ui_event_row(ev, session_id);
    const std::string app_l = core::window_text_lower(row.app_name.value_or(""));
    const std::string title_l = core::window_text_lower(row.window_title.value_or(""));
    const bool ignored = core::window_matches_any_pattern(patterns, app_l, title_l);
    bool store = rows.record_rows && !ignored;
    if (is_keyboard(ev.data)) store = store && rows.keyboard_rows;
    if (std::holds_alternative<rec::Clipboard>(ev.data)) store = store && rows.clipboard_rows;
    const auto trigger = ui_event_trigger(ev, row, ignored);
    const bool receivers = st.links.triggers && st.links.triggers->receiver_count() > 0;
    const bool scroll = std::holds_alternative<rec::Scroll>(ev.data);
    std::optional<std::uint64_t> id;
    if (store && st.links.frame_linker && receivers && (trigger || scroll)) id = next_correlation_id();
    LinkEntry link;
    if (scroll) {
      if (id) {
        scroll_id = id;
        scroll_at = now;
      }
      link = {id.has_value(), id.value_or(0)};
    } else {
      bool sent = false;
      if (st.links.triggers && trigger) {
        TriggerMessage msg;
        msg.corr_id = id;
        msg.trigger = *trigger;
        sent = st.links.triggers->send(std::move(msg)).has_value();
      }
      link = {id.has_value() && sent, id.value_or(0)};
    }
    if (store) {
      st.batch.rows.push_back(std::move(row));
      st.batch.links.push_back(link);
    }
  };

  for (;;) {
    runtime::Instant now = co_await runtime::now();
    // Stale batch: writes kept failing while events never left room for a timed write.
    if (!st.batch.empty() && now - last_flush > kStaleAfter && st.consecutive_failures > 5) {
      log::warn(kTarget, "UI recorder: dropping {} stale events (last flush {}s ago, {} consecutive failures)",
                st.batch.rows.size(), std::chrono::duration_cast<std::chrono::seconds>(now - last_flush).count(),
                st.consecutive_failures);
      st.batch.clear();
      last_flush = now;
    }
    // End of a scroll burst: one ScrollStop for its last event.
    if (scroll_at && now - *scroll_at >= kScrollQuiet) {
      const auto id = std::exchange(scroll_id, std::nullopt);
      scroll_at.reset();
      if (id && st.links.triggers) {
        TriggerMessage msg;
        msg.corr_id = *id;
        msg.trigger = CaptureTrigger::of(CaptureTriggerKind::ScrollStop);
        if (!st.links.triggers->send(std::move(msg)) && st.links.frame_linker)
          (void)st.links.frame_linker->try_send(FrameLinkerMessage::triggers_dropped(DropReason::Other, {*id}));
      }
    }
    if (stop->load()) break;

    runtime::Duration wait = 1s;
    if (!st.batch.empty()) wait = std::max<runtime::Duration>(1ms, flush_interval - (now - last_flush));
    if (scroll_at) wait = std::min(wait, std::max<runtime::Duration>(1ms, kScrollQuiet - (now - *scroll_at)));
    const runtime::Instant deadline = now + wait;
    auto got = co_await handle.events.recv_until(deadline);
    if (got.status == runtime::mpsc::RecvStatus::value && got.value) {
      handle_event(*got.value, co_await runtime::now());
      // After a failed write the kept rows must not turn every new event into another attempt.
      const std::uint64_t threshold = st.consecutive_failures == 0 ? rows.batch_size : 2 * rows.batch_size + 1;
      if (st.batch.rows.size() >= threshold) {
        co_await flush_ui_events(st);
        last_flush = co_await runtime::now();
      }
      continue;
    }
    // A closed channel ends every wait at once: wait the pass out instead of spinning.
    if (got.status == runtime::mpsc::RecvStatus::disconnected) co_await runtime::sleep_until(deadline);
    now = co_await runtime::now();
    if (st.batch.empty() || now - last_flush < flush_interval) continue;
    co_await flush_ui_events(st);
    last_flush = co_await runtime::now();
    if (st.consecutive_failures != 0) {
      const auto ms = 500u << std::min<std::uint32_t>(st.consecutive_failures, 5);
      log::debug(kTarget, "UI recorder: backing off {}ms after {} failures", ms, st.consecutive_failures);
      co_await runtime::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  if (!st.batch.empty()) co_await flush_ui_events(st);
  // Joining the recorder's threads blocks: not on a worker.
  auto join = [&handle] { handle.stop_and_join(); };
  co_await runtime::spawn_blocking(std::move(join));
  // The threads hand over what they held (the typing stretch in progress) as they stop: keep it.
  {
    const runtime::Instant now = co_await runtime::now();
    while (auto ev = handle.events.try_recv()) handle_event(*ev, now);
  }
  if (!st.batch.empty()) co_await flush_ui_events(st);
  auto& status = ui_recorder_status();
  status.running = false;
  status.input_tap_running = false;
  status.app_events_running = false;
  log::info(kTarget, "UI recording session ended: {}", session_id);
}

std::optional<UiRecorderTask> start_ui_recorder(UiRecorderStartArgs args) {
  auto& status = ui_recorder_status();
  const bool clipboard = args.config.capture_clipboard;
  auto not_running = [&] {
    status.configured = true;
    status.running = false;
    status.input_tap_running = false;
    status.app_events_running = false;
    status.clipboard_capture = clipboard;
  };
  auto& deps = args.recorder_deps;
  if (!args.probe && !deps.input) {
    auto b = a11y::input::make_input_backend_from_env(deps.clock ? deps.clock : runtime::real_clock());
    if (!b) {
      log::error(kTarget, "Failed to start UI recorder: {}", b.error().message);
      not_running();
      return std::nullopt;
    }
    deps.input = std::move(*b);
  }
  rec::Permissions perms;
  if (args.probe) {
    perms = args.probe();
  } else if (deps.ax) {
    perms = rec::check_permissions(*deps.ax, *deps.input);
  }
  if (!perms.accessibility || !perms.input_monitoring)
    log::warn(kTarget,
              "UI capture permissions not fully granted - accessibility: {}, input_monitoring: {}; running in "
              "reduced mode",
              perms.accessibility, perms.input_monitoring);
  if (!perms.accessibility) {
    log::error(kTarget,
               "Accessibility unavailable — UI event recording disabled (accessibility is required even for "
               "reduced/clipboard-only mode). {}",
               "Grant Accessibility in System Settings → Privacy & Security → Accessibility, then relaunch.");
    not_running();
    return std::nullopt;
  }
  if (!perms.input_monitoring)
    log::warn(kTarget,
              "Input monitoring unavailable — running in reduced mode. Clipboard + app/window events will be "
              "captured; keystrokes and clicks will NOT. {}",
              "Grant in System Settings → Privacy & Security → Input Monitoring (then relaunch).");
  log::info(kTarget, "Starting UI event capture");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto started =
      args.start ? args.start(args.config, std::move(deps)) : rec::start_ui_recorder(args.config, std::move(deps));
  if (!started) {
    log::error(kTarget, "Failed to start UI recorder: {}", started.error().to_string());
    not_running();
    return std::nullopt;
  }
  status.configured = true;
  status.running = true;
  status.clipboard_capture = clipboard;
  status.input_tap_running = perms.input_monitoring;
  status.app_events_running = true;
  auto patterns = core::compile_window_patterns(args.ignored_windows);
  UiEventWriter writer = args.writer ? std::move(args.writer) : db_ui_event_writer(args.db);
  auto task = runtime::spawn("ui-recorder", ui_recorder_loop(std::move(*started), std::move(patterns), args.rows, stop,
                                                             std::move(writer), std::move(args.links)));
  return UiRecorderTask{stop, std::move(task)};
}

}  // namespace vistrel::engine
