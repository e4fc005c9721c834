#include "vistrel/engine/sync_api/events.hpp"

#include <chrono>
#include <variant>

#include <fmt/format.h>

#include "vistrel/db/time.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::sync_api {
namespace {

constexpr std::string_view kTarget = "vistrel_engine::sync_api";
constexpr std::string_view kCliTarget = "vistrel_engine::cli::sync";

std::string progress_text(const sync::sync_event::Progress& p) {
  return fmt::format("sync progress: {}/{} blobs, {} bytes", p.uploaded, p.total, p.bytes_uploaded);
}

std::string utc_now_text() {
  return db::format_db_timestamp(std::chrono::time_point_cast<db::UtcTime::duration>(std::chrono::system_clock::now()));
}

template <class T, class V>
boost::asio::awaitable<void> put(const std::shared_ptr<runtime::RwLock<T>>& cell, V value) {
  auto guard = co_await cell->write();
  *guard = std::move(value);
}

}  // namespace

std::string cycle_summary(const sync::SyncCycleReport& report) {
  return fmt::format("{} blobs uploaded ({} bytes) in {:.2f}s", report.blobs_uploaded, report.bytes_uploaded,
                     report.duration_secs);
}

namespace {

struct Words {
  std::string_view target, started, completed, failed;
};
constexpr Words kApiWords{kTarget, "sync upload cycle started", "sync upload cycle completed",
                          "sync upload cycle failed"};
constexpr Words kCliWords{kCliTarget, "sync cycle started", "sync cycle completed", "sync cycle failed"};

boost::asio::awaitable<void> drain(runtime::mpsc::Receiver<sync::SyncEvent> events, std::optional<SyncCells> cells,
                                   const Words& w) {
  namespace ev = sync::sync_event;
  while (auto event = co_await events.recv()) {
    if (std::holds_alternative<ev::CycleStarted>(*event)) {
      log::info(w.target, "{}", w.started);
      if (cells) co_await put(cells->is_syncing, true);
    } else if (auto* done = std::get_if<ev::CycleCompleted>(&*event)) {
      log::info(w.target, "{}: {}", w.completed, cycle_summary(done->report));
      if (cells) {
        co_await put(cells->last_sync, std::optional<std::string>(utc_now_text()));
        co_await put(cells->last_error, std::optional<std::string>());
        co_await put(cells->is_syncing, false);
      }
    } else if (auto* failed = std::get_if<ev::CycleFailed>(&*event)) {
      log::error(w.target, "{}: {}", w.failed, failed->message);
      if (cells) {
        co_await put(cells->is_syncing, false);
        co_await put(cells->last_error, std::optional<std::string>(failed->message));
      }
    } else if (auto* p = std::get_if<ev::Progress>(&*event)) {
      log::debug(w.target, "{}", progress_text(*p));
    } else {
      log::info(w.target, "sync service stopped");
      co_return;
    }
  }
}

}  // namespace

boost::asio::awaitable<void> sync_event_consumer(runtime::mpsc::Receiver<sync::SyncEvent> events, SyncCells cells) {
  co_await drain(std::move(events), std::move(cells), kApiWords);
}

boost::asio::awaitable<void> sync_service_event_loop(runtime::mpsc::Receiver<sync::SyncEvent> events,
                                                     std::optional<SyncCells> cells) {
  co_await drain(std::move(events), std::move(cells), kCliWords);
}

}  // namespace vistrel::engine::sync_api
