#include "vistrel/engine/video_cache/frame_cache.hpp"

#include <boost/asio/this_coro.hpp>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/engine/video_utils/frame_cache_names.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::video_cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::video_cache";

FrameCacheError closed_error() { return {FrameCacheErrorKind::closed, "", "frame cache task has stopped"}; }
FrameCacheError suspended_error() { return {FrameCacheErrorKind::suspended, "", "frame cache is suspended"}; }

template <class T>
void reply(runtime::oneshot::Sender<T>& tx, T value) {
  (void)tx.send(std::move(value));  // a requester that went away gets nothing
}

// Owns the store; every piece of file work runs on the blocking pool while the task waits, so
// the store is touched by one thread at a time.
class CacheTask {
 public:
  explicit CacheTask(std::unique_ptr<FrameCacheStore> store) : store_(std::move(store)) {}

  asio::awaitable<void> run(runtime::mpsc::Receiver<FrameCacheRequest> rx) {
    auto ex = co_await asio::this_coro::executor;
    runtime::Clock& clock = runtime::clock_for(ex);
    (void)co_await cleanup(clock);
    auto next = clock.now() + FrameCache::kCleanupEvery;
    bool open = true;
    for (;;) {
      if (!open) {
        co_await runtime::sleep_until(next);
      } else {
        auto r = co_await rx.recv_until(next);
        if (r.status == runtime::mpsc::RecvStatus::value) {
          co_await serve(std::move(r.value->body), clock);
          continue;
        }
        // Without handles the task goes on with the hourly clean-up alone.
        if (r.status == runtime::mpsc::RecvStatus::disconnected) {
          open = false;
          continue;
        }
      }
      (void)co_await cleanup(clock);
      next = clock.now() + FrameCache::kCleanupEvery;
    }
  }

 private:
  asio::awaitable<DoneReply> cleanup(runtime::Clock& clock) {
    if (suspended_) co_return DoneReply{};
    const UtcTime now = clock.system_now();
    auto job = [this, now] { return store_->cleanup(now); };
    co_return co_await runtime::spawn_blocking(std::move(job));
  }

  asio::awaitable<void> serve(FrameCacheRequest::Body body, runtime::Clock& clock) {
    if (auto* get = std::get_if<FrameCacheRequest::Get>(&body)) {
      if (suspended_) {
        reply(get->reply, GetReply{std::nullopt});
        co_return;
      }
      auto job = [this, get] { return store_->get(get->key); };
      auto r = co_await runtime::spawn_blocking(std::move(job));
      reply(get->reply, std::move(r));
    } else if (auto* put = std::get_if<FrameCacheRequest::Store>(&body)) {
      if (suspended_) {
        reply(put->reply, DoneReply{std::unexpected(suspended_error())});
        co_return;
      }
      const UtcTime now = clock.system_now();
      auto job = [this, put, now] { return store_->store(put->key, put->bytes, std::move(put->audio), put->ocr, now); };
      auto r = co_await runtime::spawn_blocking(std::move(job));
      reply(put->reply, std::move(r));
    } else if (auto* clean = std::get_if<FrameCacheRequest::Cleanup>(&body)) {
      auto r = co_await cleanup(clock);
      reply(clean->reply, std::move(r));
    } else if (auto* hold = std::get_if<FrameCacheRequest::Suspend>(&body)) {
      suspended_ = true;
      auto job = [this] { return store_->purge(); };
      auto r = co_await runtime::spawn_blocking(std::move(job));
      reply(hold->reply, std::move(r));
    } else if (auto* go = std::get_if<FrameCacheRequest::Resume>(&body)) {
      suspended_ = false;
      reply(go->reply, DoneReply{});
    } else if (auto* st = std::get_if<FrameCacheRequest::Stats>(&body)) {
      reply(st->reply, FrameCacheStats{store_->config().cache_dir, store_->size(), store_->total_size(),
                                       store_->cap_bytes(), suspended_});
    }
  }

  std::unique_ptr<FrameCacheStore> store_;
  bool suspended_ = false;
};

asio::awaitable<void> run_frame_cache_task(std::shared_ptr<CacheTask> task,
                                           runtime::mpsc::Receiver<FrameCacheRequest> rx) {
  co_await task->run(std::move(rx));
}

template <class T, class Make>
asio::awaitable<std::optional<T>> ask(runtime::mpsc::Sender<FrameCacheRequest> tx, Make make) {
  auto [reply_tx, reply_rx] = runtime::oneshot::channel<T>();
  FrameCacheRequest request(make(std::move(reply_tx)));
  auto sent = co_await tx.send(std::move(request));
  if (!sent) co_return std::nullopt;
  auto got = co_await reply_rx.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace

}  // namespace vistrel::engine::video_cache

namespace vistrel::engine {

using namespace video_cache;
namespace asio = boost::asio;

asio::awaitable<std::expected<std::shared_ptr<FrameCache>, FrameCacheError>> FrameCache::create() {
  auto dir = default_frame_cache_dir();
  if (!dir) co_return std::unexpected(dir.error());
  auto config = frame_cache_config(std::move(*dir));
  co_return co_await create(std::move(config));
}

asio::awaitable<std::expected<std::shared_ptr<FrameCache>, FrameCacheError>> FrameCache::create(
    FrameCacheConfig config, std::function<bool()> sample) {
  auto store = std::make_unique<FrameCacheStore>(std::move(config), std::move(sample));
  auto job = [&store] { return store->open(); };
  auto opened = co_await runtime::spawn_blocking(std::move(job));
  if (!opened) co_return std::unexpected(opened.error());
  auto [tx, rx] = runtime::mpsc::channel<FrameCacheRequest>(kQueue);
  auto task = std::make_shared<CacheTask>(std::move(store));
  auto ex = co_await asio::this_coro::executor;
  (void)runtime::spawn(ex, "frame_cache", run_frame_cache_task(std::move(task), std::move(rx)));
  co_return std::make_shared<FrameCache>(std::move(tx));
}

asio::awaitable<GetReply> FrameCache::get(std::string key) const {
  auto r = co_await ask<GetReply>(tx_, [&key](runtime::oneshot::Sender<GetReply> reply) {
    return FrameCacheRequest::Body(FrameCacheRequest::Get{std::move(key), std::move(reply)});
  });
  if (!r) co_return GetReply{std::unexpected(closed_error())};
  co_return std::move(*r);
}

asio::awaitable<DoneReply> FrameCache::store(std::string key, std::string bytes, std::vector<db::AudioEntry> audio,
                                             const db::OCREntry& ocr) const {
  auto r = co_await ask<DoneReply>(tx_, [&](runtime::oneshot::Sender<DoneReply> reply) {
    return FrameCacheRequest::Body(
        FrameCacheRequest::Store{std::move(key), std::move(bytes), std::move(audio), ocr, std::move(reply)});
  });
  if (!r) co_return DoneReply{std::unexpected(closed_error())};
  co_return std::move(*r);
}

#define VISTREL_FRAME_CACHE_SIMPLE(name, Kind)                                            \
  asio::awaitable<DoneReply> FrameCache::name() const {                                   \
    auto r = co_await ask<DoneReply>(tx_, [](runtime::oneshot::Sender<DoneReply> reply) { \
      return FrameCacheRequest::Body(FrameCacheRequest::Kind{std::move(reply)});          \
    });                                                                                   \
    if (!r) co_return DoneReply{std::unexpected(closed_error())};                         \
    co_return std::move(*r);                                                              \
  }
VISTREL_FRAME_CACHE_SIMPLE(cleanup, Cleanup)
VISTREL_FRAME_CACHE_SIMPLE(suspend, Suspend)
VISTREL_FRAME_CACHE_SIMPLE(resume, Resume)
#undef VISTREL_FRAME_CACHE_SIMPLE

asio::awaitable<std::optional<FrameCacheStats>> FrameCache::stats() const {
  co_return co_await ask<FrameCacheStats>(tx_, [](runtime::oneshot::Sender<FrameCacheStats> reply) {
    return FrameCacheRequest::Body(FrameCacheRequest::Stats{std::move(reply)});
  });
}

}  // namespace vistrel::engine

namespace vistrel::engine::video_cache {

std::expected<FrameCacheFileStats, FrameCacheError> read_frame_cache_stats(const fs::path& cache_dir) {
  const fs::path index = cache_dir / "cache_index.bin";
  auto file = core::read_whole_file(index);
  if (file.error) {
    return std::unexpected(FrameCacheError{FrameCacheErrorKind::io, index.string(), file.error.message()});
  }
  FrameCacheFileStats s;
  s.index_bytes = file.bytes.size();
  if (file.bytes.empty()) return s;
  auto records = decode_frame_cache_index(file.bytes);
  if (!records) {
    return std::unexpected(FrameCacheError{FrameCacheErrorKind::io, index.string(),
                                           "failed to deserialize cache index: " + records.error()});
  }
  s.records = records->size();
  for (const auto& r : *records) {
    struct stat st {};
    if (::stat(video_utils::frame_cache_file_path(cache_dir, r.timestamp, r.video_path).c_str(), &st) != 0) {
      ++s.missing_files;
      continue;
    }
    s.frame_bytes += static_cast<std::uint64_t>(st.st_size);
    if (!s.oldest || r.timestamp < *s.oldest) s.oldest = r.timestamp;
    if (!s.newest || r.timestamp > *s.newest) s.newest = r.timestamp;
  }
  return s;
}

}  // namespace vistrel::engine::video_cache
