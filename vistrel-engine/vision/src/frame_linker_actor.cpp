#include "vistrel/engine/vision/frame_linker_actor.hpp"

#include <algorithm>

#include "vistrel/db/manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine {
namespace {
constexpr std::string_view kTarget = "vistrel_engine::frame_linker_actor";
}

std::atomic<std::uint64_t>& FrameLinkerCounters::dropped(DropReason r) {
  switch (r) {
    case DropReason::Drm:
      return dropped_drm;
    case DropReason::Paused:
      return dropped_paused;
    case DropReason::Lagged:
      return dropped_lagged;
    case DropReason::CaptureError:
      return dropped_capture_error;
    case DropReason::Superseded:
      return dropped_superseded;
    case DropReason::Other:
      return dropped_other;
  }
  return dropped_other;
}

FrameLinkerCounters& frame_linker_counters() {
  static FrameLinkerCounters counters;
  return counters;
}

std::pair<FrameLinkerSender, FrameLinkerReceiver> frame_linker_channel() {
  return runtime::mpsc::channel<FrameLinkerMessage>(FRAME_LINKER_CHANNEL_CAPACITY);
}

void send_to_frame_linker(FrameLinkerSender& tx, FrameLinkerMessage msg) {
  const auto* ev = msg.kind == FrameLinkerMessage::Kind::EventPersisted ? &msg : nullptr;
  std::optional<std::pair<std::uint64_t, std::int64_t>> what;
  if (ev) what.emplace(ev->corr_id, ev->row_id);
  auto r = tx.try_send(std::move(msg));
  if (!r && what)
    log::warn(kTarget, "frame_linker: channel full or closed, event notice dropped (corr_id={}, row_id={}): {}",
              what->first, what->second, r.error().message);
}

std::vector<std::uint64_t> FrameLinkerState::pending_ids_of_frame(std::int64_t frame_id) const {
  for (const auto& f : pending_frames_)
    if (f.frame_id == frame_id) return f.ids;
  return {};
}

std::vector<std::pair<std::int64_t, std::int64_t>> FrameLinkerState::handle(const FrameLinkerMessage& msg,
                                                                            runtime::Instant now) {
  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  using Kind = FrameLinkerMessage::Kind;
  if (msg.kind == Kind::EventPersisted) {
    const auto* ev = &msg;
    log::debug(kTarget, log::Fields{{"corr_id", ev->corr_id}, {"row_id", ev->row_id}}, "frame_linker: event persisted");
    for (auto& f : pending_frames_) {
      auto it = std::find(f.ids.begin(), f.ids.end(), ev->corr_id);
      if (it == f.ids.end()) continue;
      *it = f.ids.back();
      f.ids.pop_back();
      std::int64_t frame_id = f.frame_id;
      std::erase_if(pending_frames_, [](const PendingFrame& p) { return p.ids.empty(); });
      counters_.total_pairs.fetch_add(1, std::memory_order_relaxed);
      log::debug(kTarget, log::Fields{{"corr_id", ev->corr_id}, {"row_id", ev->row_id}, {"frame_id", frame_id}},
                 "frame_linker: paired event→frame (frame arrived first)");
      links.emplace_back(ev->row_id, frame_id);
      return links;
    }
    if (pending_events_.size() >= FRAME_LINKER_MAX_PENDING && !pending_events_.contains(ev->corr_id)) {
      auto oldest = std::min_element(pending_events_.begin(), pending_events_.end(),
                                     [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
      pending_events_.erase(oldest);
    }
    pending_events_[ev->corr_id] = {ev->row_id, now};
    log::debug(kTarget,
               log::Fields{{"corr_id", ev->corr_id},
                           {"row_id", ev->row_id},
                           {"pending_events", pending_events_.size()},
                           {"pending_frames", pending_frames_.size()}},
               "frame_linker: event stashed, waiting for frame");
    return links;
  }
  if (msg.kind == Kind::FrameCaptured) {
    const auto* fc = &msg;
    auto n_corr = fc->corr_ids.size();
    log::debug(kTarget, log::Fields{{"frame_id", fc->frame_id}, {"n_corr", n_corr}}, "frame_linker: frame captured");
    std::vector<std::uint64_t> remaining;
    for (auto id : fc->corr_ids) {
      auto it = pending_events_.find(id);
      if (it != pending_events_.end()) {
        links.emplace_back(it->second.first, fc->frame_id);
        pending_events_.erase(it);
      } else {
        remaining.push_back(id);
      }
    }
    if (!remaining.empty()) {
      if (pending_frames_.size() >= FRAME_LINKER_MAX_PENDING) {
        auto oldest = std::min_element(pending_frames_.begin(), pending_frames_.end(),
                                       [](const auto& a, const auto& b) { return a.at < b.at; });
        *oldest = std::move(pending_frames_.back());
        pending_frames_.pop_back();
      }
      pending_frames_.push_back(PendingFrame{fc->frame_id, std::move(remaining), now});
    }
    if (links.empty()) {
      log::debug(kTarget,
                 log::Fields{{"frame_id", fc->frame_id},
                             {"n_corr", n_corr},
                             {"pending_events", pending_events_.size()},
                             {"pending_frames", pending_frames_.size()}},
                 "frame_linker: frame stashed, waiting for event rows");
    } else {
      counters_.total_pairs.fetch_add(links.size(), std::memory_order_relaxed);
      log::debug(
          kTarget,
          log::Fields{{"frame_id", fc->frame_id}, {"paired", links.size()}, {"still_pending", n_corr - links.size()}},
          "frame_linker: paired frame→events (events arrived first)");
    }
    return links;
  }
  const auto& td = msg;  // TriggersDropped
  auto n = td.corr_ids.size();
  counters_.dropped(td.reason).fetch_add(n == 0 ? 1 : n, std::memory_order_relaxed);
  log::debug(kTarget, log::Fields{{"reason", drop_reason_name(td.reason)}, {"n_corr", n}},
             "frame_linker: trigger(s) dropped by capture loop");
  return links;
}

std::size_t FrameLinkerState::tick(runtime::Instant now) {
  std::size_t evicted = 0;
  if (now.time_since_epoch() >= FRAME_LINKER_TTL) {
    auto cutoff = now - FRAME_LINKER_TTL;
    evicted += std::erase_if(pending_events_, [&](const auto& kv) { return kv.second.second < cutoff; });
    evicted += std::erase_if(pending_frames_, [&](const PendingFrame& f) { return f.at < cutoff; });
  }
  if (evicted > 0) counters_.total_evicted.fetch_add(evicted, std::memory_order_relaxed);
  auto& c = counters_;
  auto fields = [&](auto&&... extra) {
    return log::Fields{extra...,
                       {"pending_events", pending_events_.size()},
                       {"pending_frames", pending_frames_.size()},
                       {"total_pairs", c.total_pairs.load()},
                       {"total_evicted", c.total_evicted.load()},
                       {"total_failed", c.total_failed.load()},
                       {"dropped_drm", c.dropped_drm.load()},
                       {"dropped_paused", c.dropped_paused.load()},
                       {"dropped_lagged", c.dropped_lagged.load()},
                       {"dropped_capture_error", c.dropped_capture_error.load()},
                       {"dropped_superseded", c.dropped_superseded.load()},
                       {"dropped_other", c.dropped_other.load()}};
  };
  if (evicted == 0) {
    log::debug(kTarget, fields(), "frame_linker: tick");
  } else {
    log::warn(kTarget, fields(log::Field("evicted", evicted)),
              "frame_linker: stale entries expired without pairing — these slipped past every instrumented drop "
              "site (DRM/paused/lagged/capture_error); investigate the residual");
  }
  return evicted;
}

LinkEventToFrame db_link_event_to_frame(std::shared_ptr<db::DatabaseManager> db) {
  return [db = std::move(db)](std::int64_t row_id,
                              std::int64_t frame_id) -> boost::asio::awaitable<std::expected<void, std::string>> {
    db::WriteOp op = db::LinkUiEventToFrame{row_id, frame_id};
    auto r = co_await db->submit(std::move(op));
    if (!r) co_return std::unexpected(fmt::format("{}", r.error().message));
    co_return std::expected<void, std::string>{};
  };
}

boost::asio::awaitable<void> frame_linker_task(LinkEventToFrame link, FrameLinkerReceiver rx,
                                               std::shared_ptr<std::atomic<bool>> stop) {
  FrameLinkerState state;
  auto& counters = frame_linker_counters();
  // The first tick is consumed at start: eviction first runs one period later.
  auto next_tick = co_await runtime::now() + FRAME_LINKER_TICK;
  for (;;) {
    if (stop && stop->load()) co_return;
    auto r = co_await rx.recv_until(next_tick);
    if (r.status == runtime::mpsc::RecvStatus::disconnected) {
      log::debug(kTarget, "frame linker channel closed, shutting down");
      co_return;
    }
    if (r.status == runtime::mpsc::RecvStatus::timed_out) {
      state.tick(co_await runtime::now());
      next_tick += FRAME_LINKER_TICK;
      continue;
    }
    auto links = state.handle(*r.value, co_await runtime::now());
    for (auto [row_id, frame_id] : links) {
      auto res = co_await link(row_id, frame_id);
      if (res) {
        log::debug(kTarget, log::Fields{{"row_id", row_id}, {"frame_id", frame_id}},
                   "frame_linker: ui_events.frame_id updated");
      } else {
        counters.total_failed.fetch_add(1, std::memory_order_relaxed);
        log::warn(kTarget, log::Fields{{"row_id", row_id}, {"frame_id", frame_id}, {"error", res.error()}},
                  "frame_linker: UPDATE ui_events.frame_id failed");
      }
    }
  }
}

void spawn_frame_linker(std::shared_ptr<db::DatabaseManager> db, FrameLinkerReceiver rx,
                        std::shared_ptr<std::atomic<bool>> stop) {
  runtime::spawn("frame-linker",
                 frame_linker_task(db_link_event_to_frame(std::move(db)), std::move(rx), std::move(stop)))
      .detach();
}

}  // namespace vistrel::engine
