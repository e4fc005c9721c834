#include "vistrel/engine/sync_api/download.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/sync/chunk.hpp"

namespace vistrel::engine::sync_api {
namespace {

using namespace std::chrono_literals;
using db::UtcTime;
constexpr std::string_view kTarget = "vistrel_engine::sync_api";
constexpr std::uint32_t kGiveUpPasses = 3;

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
BackgroundSyncs& registry() {
  static BackgroundSyncs syncs;
  return syncs;
}

// The instant of a listing's time text; texts that do not parse sort as written.
std::optional<UtcTime> instant_of(std::string_view text) {
  auto parsed = db::parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  return parsed->instant;
}

bool older(std::string_view a, std::string_view b) {
  auto x = instant_of(a), y = instant_of(b);
  if (x && y) return *x < *y;
  return a < b;
}

boost::asio::awaitable<UtcTime> utc_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::chrono::time_point_cast<UtcTime::duration>(runtime::clock_for(ex).system_now());
}

// Waits `d` unless `stop` fires first (false).
boost::asio::awaitable<bool> wait_or_stop(runtime::Duration d, const runtime::CancellationToken& stop) {
  if (stop.is_cancelled()) co_return false;
  auto slept = co_await runtime::with_cancellation(stop, runtime::sleep_for(d));
  co_return slept.has_value();
}

struct LoopState {
  std::uint32_t failures = 0;
  // A window larger than one pass goes on below this end; `sequence_until` is the pass start
  // that opened it, and `hold` the oldest time_start of its failed blobs.
  std::optional<std::string> resume_end;
  std::string sequence_until;
  std::optional<UtcTime> hold;
  std::map<std::string, std::uint32_t> failed_passes;
  std::set<std::string> given_up;
};

struct BlobFault {
  std::string time_start;
  std::string why;
};

// Imports the fetched blobs; returns the ones that failed (download, decrypt, parse, import).
boost::asio::awaitable<std::map<std::string, BlobFault>> import_fetched(const WindowFetch& fetched,
                                                                        const DownloadLoopInputs& in, LoopState& st) {
  std::map<std::string, BlobFault> failed;
  for (const auto& f : fetched.failures) failed[f.blob_id] = {f.time_start, f.error.to_string()};
  std::uint64_t records = 0;
  std::uint32_t own = 0, schema = 0;
  for (const auto& blob : fetched.blobs) {
    if (blob.blob_type == sync::BlobType::pipe_config) continue;
    auto chunk =
        sync::read_sync_chunk(std::string_view(reinterpret_cast<const char*>(blob.data.data()), blob.data.size()));
    if (!chunk) {
      log::error(kTarget, "sync download: deserialize failed: {}", chunk.error().to_string());
      failed[blob.blob_id] = {blob.time_start, chunk.error().to_string()};
      continue;
    }
    if (chunk->machine_id == in.machine_id) {
      ++own;
      st.failed_passes.erase(blob.blob_id);
      continue;
    }
    if (chunk->schema_version > sync::kSyncChunkSchemaVersion) {
      log::warn(kTarget, "sync download: skipping chunk with schema_version {} (local: {}), update your app",
                chunk->schema_version, sync::kSyncChunkSchemaVersion);
      ++schema;
      st.failed_passes.erase(blob.blob_id);
      continue;
    }
    auto stats = co_await in.provider->import_chunk(*chunk);
    if (!stats) {
      log::error(kTarget, "sync download: import failed: {}", stats.error().to_string());
      failed[blob.blob_id] = {blob.time_start, stats.error().to_string()};
      continue;
    }
    records += stats->imported();
    st.failed_passes.erase(blob.blob_id);
  }
  log::info(kTarget, "sync download: imported {} records, skipped {} own + {} schema", records, own, schema);
  co_return failed;
}

// Counts the pass against each failed blob; the ones still to be tried again hold the window.
void hold_failed(const std::map<std::string, BlobFault>& failed, LoopState& st) {
  for (const auto& [id, fault] : failed) {
    if (st.given_up.contains(id)) continue;
    const auto passes = ++st.failed_passes[id];
    if (passes >= kGiveUpPasses) {
      log::error(kTarget, "sync download: giving up on blob {} after {} passes: {}", id, kGiveUpPasses, fault.why);
      st.failed_passes.erase(id);
      st.given_up.insert(id);
      continue;
    }
    if (auto t = instant_of(fault.time_start)) st.hold = st.hold ? std::min(*st.hold, *t) : *t;
  }
}

boost::asio::awaitable<void> run_background(const DownloadLoopInputs& in) {
  auto dir = in.data_dir;
  auto read = [dir] {
    return std::array<bool, 3>{read_sync_switch(dir, "pipeSyncEnabled"), read_sync_switch(dir, "memoriesSyncEnabled"),
                               read_sync_switch(dir, "connectionsSyncEnabled")};
  };
  const auto on = co_await runtime::spawn_blocking(std::move(read));
  if (!on[0] && !on[1] && !on[2]) co_return;
  BackgroundSyncContext ctx;
  ctx.manager = in.manager;
  ctx.data_dir = in.data_dir;
  ctx.machine_id = in.machine_id;
  ctx.db = in.db;
  ctx.pipe_manager = in.pipe_manager;
  ctx.secret_store = in.secret_store;
  if (on[0] && in.background.pipes) co_await in.background.pipes(ctx);
  if (on[1] && in.background.memories) co_await in.background.memories(ctx);
  if (on[2] && in.background.connections) co_await in.background.connections(ctx);
}

// One pass; true when the window is not done and the next pass should follow at once.
boost::asio::awaitable<bool> download_pass(const DownloadLoopInputs& in, LoopState& st) {
  const UtcTime pass_start = co_await utc_now();
  std::optional<std::string> window_start;
  {
    auto cell = co_await in.last_download_at->read();
    window_start = *cell;
  }
  if (!window_start) window_start = db::format_db_timestamp(pass_start - 24h);
  log::info(kTarget, "sync download: fetching blobs from {} (machine: {})", *window_start, in.machine_id);
  const std::string until = db::format_db_timestamp(pass_start);
  if (!st.resume_end) {
    st.sequence_until = until;
    st.hold.reset();
  }
  const std::string end = st.resume_end.value_or(until);
  auto fetched = co_await fetch_window(*in.manager, *window_start, end);
  bool more = false;
  if (!fetched) {
    ++st.failures;
    log::warn(kTarget, "sync download: failed (attempt {}): {}", st.failures, fetched.error().to_string());
  } else {
    if (fetched->listed == 0) {
      log::info(kTarget, "sync download: no new blobs from other devices");
    } else {
      log::info(kTarget, "sync download: got {} blobs from cloud", fetched->listed);
      auto failed = co_await import_fetched(*fetched, in, st);
      hold_failed(failed, st);
    }
    if (!fetched->exhausted) {
      log::info(kTarget, "sync download: more blobs before {}, going on at once", fetched->oldest_end);
      st.resume_end = fetched->oldest_end;
      more = true;
    } else {
      st.resume_end.reset();
      std::string moved = st.sequence_until;
      if (st.hold) {
        auto until_instant = instant_of(st.sequence_until);
        if (until_instant && *st.hold < *until_instant) moved = db::format_db_timestamp(*st.hold);
      }
      auto cell = co_await in.last_download_at->write();
      *cell = std::move(moved);
    }
    st.failures = 0;
  }
  co_await run_background(in);
  co_return more;
}

}  // namespace

bool read_sync_switch(const std::filesystem::path& data_dir, std::string_view key) {
  std::ifstream file(data_dir / "store.bin", std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  if (!file.good() && !file.eof()) return false;
  auto doc = core::parse_json(text.str());
  if (!doc || !doc->is_object()) return false;
  auto settings = doc->find("settings");
  if (settings == doc->end() || !settings->is_object()) return false;
  auto value = settings->find(std::string(key));
  return value != settings->end() && value->is_boolean() && value->get<bool>();
}

void register_background_syncs(BackgroundSyncs syncs) {
  std::lock_guard lock(registry_mutex());
  registry() = std::move(syncs);
}

BackgroundSyncs registered_background_syncs() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

const std::vector<sync::BlobType>& chunk_blob_types() {
  static const std::vector<sync::BlobType> kinds{sync::BlobType::ocr, sync::BlobType::transcripts,
                                                 sync::BlobType::accessibility, sync::BlobType::input};
  return kinds;
}

boost::asio::awaitable<std::expected<WindowFetch, sync::SyncError>> fetch_window(const sync::SyncManager& manager,
                                                                                 std::string start, std::string end,
                                                                                 std::size_t max_pages) {
  WindowFetch out;
  std::set<std::string> seen;
  std::string page_end = std::move(end);
  for (std::size_t page = 0; page < max_pages; ++page) {
    sync::DownloadRequest request;
    request.time_range = sync::DownloadTimeRange{start, page_end};
    request.blob_types = chunk_blob_types();
    request.limit = kDownloadPageLimit;
    auto got = co_await manager.download(std::move(request));
    if (!got) co_return std::unexpected(std::move(got).error());
    const std::size_t listed = got->blobs.size() + got->failures.size();
    std::size_t fresh = 0;
    std::optional<std::string> oldest;
    auto note_end = [&oldest](const std::string& t) {
      if (!oldest || older(t, *oldest)) oldest = t;
    };
    for (auto& b : got->blobs) {
      note_end(b.time_end);
      if (!seen.insert(b.blob_id).second) continue;
      ++fresh;
      out.blobs.push_back(std::move(b));
    }
    for (auto& f : got->failures) {
      note_end(f.time_end);
      if (!seen.insert(f.blob_id).second) continue;
      ++fresh;
      out.failures.push_back(std::move(f));
    }
    out.listed = out.blobs.size() + out.failures.size();
    if (listed < kDownloadPageLimit || fresh == 0 || !oldest) co_return out;
    page_end = *oldest;
  }
  out.exhausted = false;
  out.oldest_end = page_end;
  co_return out;
}

std::chrono::seconds download_backoff(std::chrono::seconds period, std::uint32_t failures,
                                      std::chrono::seconds ceiling) {
  if (failures <= 2) return period;
  const auto k = std::min<std::uint32_t>(failures - 2, 3);
  const auto factor = std::int64_t{1} << k;
  if (period.count() > ceiling.count() / factor) return ceiling;
  return std::min(period * factor, ceiling);
}

boost::asio::awaitable<void> sync_download_loop(DownloadLoopInputs in) {
  const auto& stop = in.stop;
  bool go_on = co_await wait_or_stop(in.timing.first_wait, stop);
  // A period of 0 would spin: one second at least.
  const auto period = std::chrono::seconds(std::max<std::uint64_t>(in.interval_secs.value_or(300), 1));
  LoopState st;
  while (go_on) {
    if (in.pause && in.pause->paused()) {
      log::info(kTarget, "sync download: paused while the vault is locked");
      go_on = co_await in.pause->wait_open(stop);
      if (!go_on) break;
    }
    if (stop.is_cancelled()) break;
    const bool more = co_await download_pass(in, st);
    if (more) {
      co_await runtime::yield_now();
      continue;
    }
    const auto wait = download_backoff(period, st.failures, in.timing.ceiling);
    if (st.failures > 2)
      log::warn(kTarget, "sync download: {} consecutive failures, backing off to {}s", st.failures, wait.count());
    go_on = co_await wait_or_stop(wait, stop);
  }
  log::info(kTarget, "sync download: loop stopped");
}

}  // namespace vistrel::engine::sync_api
