// /stream/frames: the receiving half reads requests and fills the initial frame channel (from the
// hot cache, then a database read it starts); the sending half batches that channel's frames with
// the live frames and audio of the cache and sends them, with a keep-alive text every 30 s.
#include <algorithm>
#include <unordered_set>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/routes/shaping.hpp"
#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "ws_connection.hpp"

namespace vistrel::engine::routes::streaming {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::streaming";

std::string time_text(UtcTime t) {
  std::string out;
  core::json_append_datetime(out, t);
  return out.substr(1, out.size() - 2);
}

// What both halves of one connection share. Each lock is held for one read or change only.
struct StreamShared {
  std::mutex sent_mu;
  std::unordered_set<std::int64_t> sent_ids;  // frames sent for the current request
  std::mutex live_mu;
  std::optional<bool> live_mode;  // unset until the first request
  // The database reads of the requests; a new request or the end of the connection stops them.
  wsconn::TaskSet backfills;
  // The send half's feeders; stopped when the connection ends.
  wsconn::TaskSet feeders;
  // Cancelled when the connection ends: the halves' waits that are not on the socket end.
  runtime::CancellationToken stop;

  bool live() {
    std::lock_guard lk(live_mu);
    return live_mode.value_or(false);
  }
};

// The one channel into the sending half: the request's frames (the "initial" frames, from the
// cache and the database reads, 100 at most waiting) and what the cache's broadcasts bring.
struct LiveFrame {
  explicit LiveFrame(HotFrame f) : frame(std::move(f)) {}
  HotFrame frame;
};
struct LiveAudio {
  explicit LiveAudio(HotAudio a) : audio(std::move(a)) {}
  HotAudio audio;
};
struct Lagged {
  Lagged(bool a, std::uint64_t n) : audio(a), missed(n) {}
  bool audio;
  std::uint64_t missed;
};
struct SourceClosed {
  explicit SourceClosed(int w) : which(w) {}
  int which;  // 0 the initial channel, 1 the frame broadcast, 2 the audio broadcast
};
// Up to one batch of the request's frames in one item: a hand-over per frame between the
// reading and the sending task cost more than the rest of the stream.
struct FrameChunk {
  explicit FrameChunk(std::vector<StreamFrame> f) : frames(std::move(f)) {}
  std::vector<StreamFrame> frames;
};
struct SendItem {
  SendItem() = default;
  template <class T>
  explicit SendItem(T v) : value(std::move(v)) {}
  std::variant<FrameChunk, LiveFrame, LiveAudio, Lagged, SourceClosed> value;
};
using SendTx = runtime::mpsc::Sender<SendItem>;
using FrameTx = SendTx;

// Puts the frames into the channel in chunks of one batch, waiting for room; false once the
// channel is closed.
asio::awaitable<bool> put_frames(FrameTx& tx, std::vector<StreamFrame> items) {
  std::size_t i = 0;
  while (i < items.size()) {
    std::vector<StreamFrame> chunk;
    const std::size_t n = std::min(kFrameBatchSize, items.size() - i);
    chunk.reserve(n);
    for (std::size_t k = 0; k < n; ++k) chunk.push_back(std::move(items[i + k]));
    i += n;
    SendItem next(FrameChunk(std::move(chunk)));
    auto sent = co_await tx.send(std::move(next));
    if (!sent) co_return false;
  }
  co_return true;
}

// Shapes the database rows and puts them into the channel one batch at a time, so the sending half
// writes the first batches while the rest are still being shaped. Every row's id joins the sent
// set; with `skip_sent` a row already sent (a live frame) is left out.
asio::awaitable<bool> put_rows(FrameTx& tx, std::vector<db::FrameData>& rows, StreamShared& shared, bool skip_sent) {
  std::size_t i = 0;
  while (i < rows.size()) {
    std::vector<StreamFrame> chunk;
    chunk.reserve(kFrameBatchSize);
    {
      std::lock_guard lk(shared.sent_mu);
      for (; i < rows.size() && chunk.size() < kFrameBatchSize; ++i) {
        auto& row = rows[i];
        if (!shared.sent_ids.insert(row.frame_id).second && skip_sent) continue;
        StreamFrame item = assemble_stream_chunk(std::move(row));
        if (!item.devices.empty()) chunk.push_back(std::move(item));
      }
    }
    if (chunk.empty()) continue;
    SendItem next(FrameChunk(std::move(chunk)));
    if (!co_await tx.send(std::move(next))) co_return false;
  }
  co_return true;
}

// A stable sort by (timestamp, offset index). The timeline read gives rows newest first, so the
// usual cases are a check or a reversal, not a sort that moves every row around.
void sort_rows(std::vector<db::FrameData>& rows, api::Order order) {
  auto key = [](const db::FrameData& f) { return std::pair(f.timestamp, f.offset_index); };
  auto before = [&](const db::FrameData& a, const db::FrameData& b) {
    return order == api::Order::ascending ? key(a) < key(b) : key(b) < key(a);
  };
  if (std::is_sorted(rows.begin(), rows.end(), before)) return;
  // Strictly the other way round (no equal keys, whose order a reversal would change).
  auto after = [&](const db::FrameData& a, const db::FrameData& b) { return before(b, a); };
  bool strictly_reversed = true;
  for (std::size_t i = 1; i < rows.size() && strictly_reversed; ++i) strictly_reversed = after(rows[i - 1], rows[i]);
  if (strictly_reversed) {
    std::reverse(rows.begin(), rows.end());
    return;
  }
  std::stable_sort(rows.begin(), rows.end(), before);
}

asio::awaitable<void> today_db_backfill_task(std::shared_ptr<db::DatabaseManager> db, UtcTime from, UtcTime until,
                                             std::size_t remaining, api::Order order, FrameTx tx,
                                             std::shared_ptr<StreamShared> shared) {
  auto read = co_await db->timeline_range_query(from, until);
  if (!read) {
    log::warn(kTarget, "Today DB backfill failed: {}", read.error().to_string());
    co_return;
  }
  std::vector<db::FrameData> rows = std::move(read->frames);
  sort_rows(rows, order);
  if (rows.size() > remaining) rows.resize(remaining);
  (void)co_await put_rows(tx, rows, *shared, true);
  log::info(kTarget, "Today DB backfill complete");
}

asio::awaitable<std::expected<void, std::string>> past_day_fetch(std::shared_ptr<db::DatabaseManager> db, UtcTime start,
                                                                 UtcTime end, std::size_t limit, api::Order order,
                                                                 FrameTx tx, std::shared_ptr<StreamShared> shared) {
  auto read = co_await db->timeline_range_query(start, end);
  if (!read) co_return std::unexpected(read.error().to_string());
  std::vector<db::FrameData> rows = std::move(read->frames);
  sort_rows(rows, order);
  if (rows.size() > limit) rows.resize(limit);
  if (!co_await put_rows(tx, rows, *shared, false))
    co_return std::unexpected(std::string("the frame channel is closed"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> past_day_fetch_task(std::shared_ptr<db::DatabaseManager> db, UtcTime start, UtcTime end,
                                          std::size_t limit, api::Order order, FrameTx tx,
                                          std::shared_ptr<StreamShared> shared) {
  auto work = past_day_fetch(std::move(db), start, end, limit, order, std::move(tx), std::move(shared));
  auto done = co_await runtime::timeout(runtime::Duration(kPastDayFetchLimit), std::move(work));
  if (!done) {
    log::warn(kTarget, "Past-day fetch timed out after 120s");
  } else if (!*done) {
    log::error(kTarget, "Past-day fetch failed: {}", done->error());
  } else {
    log::info(kTarget, "Past-day fetch complete");
  }
}

asio::awaitable<void> handle_request(const api::StreamFramesRequest& req, const std::shared_ptr<StreamShared>& shared,
                                     const std::shared_ptr<HotFrameCache>& cache,
                                     const std::shared_ptr<db::DatabaseManager>& db, FrameTx& tx) {
  // The reads of an earlier request stop here (their statements are interrupted, their permits
  // freed) instead of filling the channel for a range nobody asked for any more.
  co_await shared->backfills.stop();
  const std::size_t limit = frame_stream_limit(req.limit);
  const api::Order order = req.order.value_or(api::Order::descending);
  const UtcTime start = req.start_time;
  const UtcTime end = req.end_time;
  {
    std::lock_guard lk(shared->sent_mu);
    shared->sent_ids.clear();
  }
  auto ex = co_await asio::this_coro::executor;
  const UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
  const bool cached_day = cache && (cache->covers_today(start) || cache->covers_today(end));
  const bool hot = cached_day && end >= now;
  log::info(kTarget, "WebSocket stream request: {} to {} (source={}, limit={})", time_text(start), time_text(end),
            hot ? "hot_cache" : "database", limit);
  {
    std::lock_guard lk(shared->live_mu);
    shared->live_mode = hot;
  }
  if (end < start) {
    // Nothing lies in an inverted range: no cached frame, no database read.
    log::debug(kTarget, "stream request range ends before it starts: nothing to send");
    co_return;
  }
  if (!hot) {
    if (db)
      shared->backfills.add(
          runtime::spawn("past_day_fetch", past_day_fetch_task(db, start, end, limit, order, tx, shared)));
    co_return;
  }

  co_await cache->wait_warm(runtime::Duration(kWarmWait));
  std::vector<StreamFrame> items;
  cache->for_each_in_range(start, end, [&](const HotFrame& f) {
    items.push_back(HotFrameCache::to_stream_frame(f, cache->audio_near(f.timestamp)));
  });
  if (order == api::Order::descending) {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
  }
  if (items.size() > limit) items.resize(limit);
  const std::size_t sent = items.size();
  {
    std::lock_guard lk(shared->sent_mu);
    for (const auto& item : items)
      for (const auto& d : item.devices) shared->sent_ids.insert(d.frame_id);
  }
  (void)co_await put_frames(tx, std::move(items));

  auto oldest = cache->oldest_timestamp();
  if (oldest && *oldest <= start) {
    log::info(kTarget, "skipping DB backfill — hot cache covers full range or stream limit reached");
    co_return;
  }
  UtcTime backfill_end = end;
  if (oldest) {
    log::info(kTarget, "partial cache coverage: cache from {}, backfilling {}..{}", time_text(*oldest),
              time_text(start), time_text(*oldest));
    backfill_end = *oldest;
  }
  if (sent < limit && db) {
    shared->backfills.add(runtime::spawn(
        "today_db_backfill", today_db_backfill_task(db, start, backfill_end, limit - sent, order, tx, shared)));
  } else {
    log::info(kTarget, "skipping DB backfill — hot cache covers full range or stream limit reached");
  }
}

asio::awaitable<void> frame_stream_request_task(server::WebSocketReader reader, std::shared_ptr<StreamShared> shared,
                                                std::shared_ptr<HotFrameCache> cache,
                                                std::shared_ptr<db::DatabaseManager> db, FrameTx tx) {
  for (;;) {
    auto m = co_await reader.read();
    if (!m) {
      // The request side's end closes the initial frames (the connection ends with it).
      (void)tx.try_send(SendItem(SourceClosed(0)));
      co_return;
    }
    if (m->kind != server::WsMessageKind::text) continue;
    auto req = api::read_stream_frames_request(m->data);
    if (!req) {
      log::error(kTarget, "failed to parse stream request: {}", req.error().to_string());
      continue;
    }
    auto handling = runtime::with_cancellation(shared->stop, handle_request(*req, shared, cache, db, tx));
    if (!co_await std::move(handling)) co_return;
  }
}

// ---- the sending half ----

template <class T, class Wrap>
asio::awaitable<void> forward_broadcast(runtime::broadcast::Receiver<T> rx, SendTx tx, bool audio) {
  for (;;) {
    auto got = co_await rx.recv();
    if (got) {
      SendItem next(Wrap(std::move(*got)));
      if (!co_await tx.send(std::move(next))) co_return;
      continue;
    }
    if (got.error().kind == runtime::ErrorKind::lagged) {
      SendItem lag(Lagged(audio, got.error().missed));
      if (!co_await tx.send(std::move(lag))) co_return;
      continue;
    }
    SendItem closed(SourceClosed(audio ? 2 : 1));
    (void)co_await tx.send(std::move(closed));
    co_return;
  }
}

// `size_hint` carries the last batch's length over, so a batch's text is mostly written without
// growing its buffer.
asio::awaitable<std::expected<void, server::WsError>> send_batch(server::WebSocketWriter& writer,
                                                                 std::vector<StreamFrame>& batch,
                                                                 std::size_t& size_hint) {
  if (batch.empty()) co_return std::expected<void, server::WsError>{};
  std::string text;
  text.reserve(std::max<std::size_t>(128, size_hint + size_hint / 4));
  write_frame_batch(text, batch);
  size_hint = text.size();
  auto sent = co_await writer.send_text(std::move(text));
  if (sent) batch.clear();
  co_return sent;
}

asio::awaitable<void> frame_stream_send_task(server::WebSocketWriter writer, std::shared_ptr<HotFrameCache> cache,
                                             runtime::mpsc::Receiver<SendItem> rx, SendTx feed,
                                             std::shared_ptr<StreamShared> shared) {
  if (cache) {
    shared->feeders.add(runtime::spawn("frame_stream_live",
                                       forward_broadcast<HotFrame, LiveFrame>(cache->subscribe_frames(), feed, false)));
    shared->feeders.add(runtime::spawn("frame_stream_audio",
                                       forward_broadcast<HotAudio, LiveAudio>(cache->subscribe_audio(), feed, true)));
  }
  { auto mine = std::move(feed); }
  std::vector<SendItem> more;
  more.reserve(kFrameBatchSize);

  std::vector<StreamFrame> batch;
  batch.reserve(kFrameBatchSize);
  std::size_t batch_text_size = 0;
  runtime::Instant flush_at = co_await runtime::now();
  runtime::Instant keep_alive_at = flush_at;
  for (;;) {
    const runtime::Instant now = co_await runtime::now();
    if (now >= keep_alive_at) {
      keep_alive_at += runtime::Duration(kFrameKeepAlivePeriod);
      auto sent = co_await writer.send_text(std::string(kKeepAliveText));
      if (!sent) {
        log::warn(kTarget, "failed to send keepalive: {}", sent.error().to_string());
        co_return;
      }
      continue;
    }
    if (now >= flush_at) {
      flush_at += runtime::Duration(kFrameFlushPeriod);
      auto sent = co_await send_batch(writer, batch, batch_text_size);
      if (!sent) {
        log::error(kTarget, "failed to send batch: {}", sent.error().to_string());
        co_return;
      }
      continue;
    }
    auto next = runtime::with_cancellation(shared->stop, rx.recv_until(std::min(flush_at, keep_alive_at)));
    auto waited = co_await std::move(next);
    if (!waited) co_return;  // the connection ended
    auto& got = *waited;
    if (got.status == runtime::mpsc::RecvStatus::timed_out) continue;
    if (got.status == runtime::mpsc::RecvStatus::disconnected) co_return;
    more.clear();
    more.push_back(std::move(*got.value));
    rx.try_recv_many(more, kFrameBatchSize - 1);  // what is queued already, without another wait
    for (auto& queued : more) {
      auto& item = queued.value;
      if (auto* chunk = std::get_if<FrameChunk>(&item)) {
        for (auto& frame : chunk->frames) {
          batch.push_back(std::move(frame));
          if (batch.size() >= kFrameBatchSize) {
            auto sent = co_await send_batch(writer, batch, batch_text_size);
            if (!sent) {
              log::error(kTarget, "failed to send batch: {}", sent.error().to_string());
              co_return;
            }
          }
        }
      } else if (auto* live = std::get_if<LiveFrame>(&item)) {
        if (!shared->live()) continue;
        {
          std::lock_guard lk(shared->sent_mu);
          if (!shared->sent_ids.insert(live->frame.frame_id).second) continue;
        }
        if (live->frame.app_name && is_own_app_name(*live->frame.app_name)) continue;
        auto audio = cache->audio_near(live->frame.timestamp);
        batch.push_back(HotFrameCache::to_stream_frame(live->frame, std::move(audio)));
        if (batch.size() >= kFrameBatchSize) {
          auto sent = co_await send_batch(writer, batch, batch_text_size);
          if (!sent) {
            log::error(kTarget, "failed to send live batch: {}", sent.error().to_string());
            co_return;
          }
        }
      } else if (auto* audio = std::get_if<LiveAudio>(&item)) {
        if (!shared->live()) continue;
        auto sent = co_await writer.send_text(audio_update_message(audio->audio));
        if (!sent) {
          log::warn(kTarget, "failed to send audio update: {}", sent.error().to_string());
          co_return;
        }
      } else if (auto* lag = std::get_if<Lagged>(&item)) {
        if (lag->audio) {
          log::debug(kTarget, "audio cache broadcast lagged by {} messages", lag->missed);
        } else {
          log::debug(kTarget, "hot cache broadcast lagged by {} messages", lag->missed);
        }
      } else if (auto* closed = std::get_if<SourceClosed>(&item)) {
        if (closed->which == 0) {
          log::debug(kTarget, "initial frame channel closed");
        } else if (closed->which == 1) {
          log::debug(kTarget, "hot cache broadcast closed");
          co_return;
        } else {
          log::debug(kTarget, "audio cache broadcast closed");
          co_return;
        }
      }
    }
  }
}

asio::awaitable<void> frame_stream_ws_task(server::WebSocket ws, std::shared_ptr<server::AppState> state) {
  ws.set_read_limit(websocket::kClientMessageLimit);
  auto halves = std::move(ws).split();
  server::WebSocketReader reader = std::move(halves.first);
  server::WebSocketWriter writer = std::move(halves.second);
  auto shared = std::make_shared<StreamShared>();
  auto initial = runtime::mpsc::channel<SendItem>(kInitialFrameChannelRoom);
  SendTx feed = initial.first;  // the cache's broadcasts join the same channel
  auto cache = state->hot_frame_cache;
  auto db = state->db;
  state.reset();
  auto done = runtime::mpsc::channel<int>(2);
  wsconn::TaskSet halves_running;
  halves_running.add(runtime::spawn("frame_stream_receive",
                                    wsconn::signal_when_done(
                                        frame_stream_request_task(reader, shared, cache, db, std::move(initial.first)),
                                        done.first, 0)),
                     wsconn::TaskSet::Stop::wait);
  halves_running.add(
      runtime::spawn("frame_stream_send",
                     wsconn::signal_when_done(
                         frame_stream_send_task(writer, cache, std::move(initial.second), std::move(feed), shared),
                         done.first, 1)),
      wsconn::TaskSet::Stop::wait);
  auto first = co_await done.second.recv();
  if (first && *first == 0) {
    log::debug(kTarget, "receive handle completed");
  } else {
    log::debug(kTarget, "send handle completed");
  }
  // Either half ending ends the connection: the other half, the database reads and the feeders
  // stop and are waited for before the slot goes.
  shared->stop.cancel();
  writer.shutdown();
  co_await halves_running.stop();
  co_await shared->backfills.stop();
  co_await shared->feeders.stop();
}

asio::awaitable<server::Response> serve_stream_frames(server::Request req) {
  if (!req.is_websocket_upgrade()) co_return server::Response::websocket({});  // the facility's 400, no slot
  auto state = req.state<server::AppState>();
  if (!state) co_return server::Response::json_error(500, "server state missing");
  auto count = state->ws_connection_count;
  co_return websocket_with_slot(count,
                                [state](server::WebSocket ws) { return frame_stream_ws_task(std::move(ws), state); });
}

}  // namespace

server::Handler stream_frames_ws_handler() { return serve_stream_frames; }

}  // namespace vistrel::engine::routes::streaming
