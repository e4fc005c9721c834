#pragma once
// The frame cache: one task owns the index and serves lookups and stores from a queue of 100,
// running each on the blocking pool, with a clean-up at start and every hour.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/video_cache/store.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/oneshot.hpp"

namespace vistrel::engine::video_cache {

using GetReply = std::expected<std::optional<CachedFrameHit>, FrameCacheError>;
using DoneReply = std::expected<void, FrameCacheError>;

struct FrameCacheStats {
  std::filesystem::path cache_dir;
  std::size_t entries = 0;
  std::uint64_t total_size = 0;
  std::uint64_t cap_bytes = 0;
  bool suspended = false;
};

struct FrameCacheRequest {
  struct Get {
    std::string key;
    runtime::oneshot::Sender<GetReply> reply;
  };
  struct Store {
    std::string key;
    std::string bytes;
    std::vector<db::AudioEntry> audio;
    db::OCREntry ocr;
    runtime::oneshot::Sender<DoneReply> reply;
  };
  struct Cleanup {
    runtime::oneshot::Sender<DoneReply> reply;
  };
  // A vault lock: every frame gone, lookups miss and stores fail until the resume.
  struct Suspend {
    runtime::oneshot::Sender<DoneReply> reply;
  };
  struct Resume {
    runtime::oneshot::Sender<DoneReply> reply;
  };
  struct Stats {
    runtime::oneshot::Sender<FrameCacheStats> reply;
  };
  using Body = std::variant<Get, Store, Cleanup, Suspend, Resume, Stats>;
  explicit FrameCacheRequest(Body b) : body(std::move(b)) {}
  Body body;
};

}  // namespace vistrel::engine::video_cache

namespace vistrel::engine {

// In the engine's namespace, where the server state names it.
class FrameCache {
 public:
  using FrameCacheConfig = video_cache::FrameCacheConfig;
  using FrameCacheRequest = video_cache::FrameCacheRequest;
  using FrameCacheStats = video_cache::FrameCacheStats;
  using GetReply = video_cache::GetReply;
  using DoneReply = video_cache::DoneReply;
  using FrameCacheError = video_cache::FrameCacheError;

  static constexpr std::size_t kQueue = 100;
  static constexpr std::chrono::seconds kCleanupEvery{3600};

  // The configured folder from the environment (default_frame_cache_dir).
  static boost::asio::awaitable<std::expected<std::shared_ptr<FrameCache>, FrameCacheError>> create();
  static boost::asio::awaitable<std::expected<std::shared_ptr<FrameCache>, FrameCacheError>> create(
      FrameCacheConfig config, std::function<bool()> sample = {});

  explicit FrameCache(runtime::mpsc::Sender<FrameCacheRequest> tx) : tx_(std::move(tx)) {}

  boost::asio::awaitable<GetReply> get(std::string key) const;
  // `ocr` by reference: an aggregate argument of a co_await is destroyed twice by g++ 12.
  boost::asio::awaitable<DoneReply> store(std::string key, std::string bytes, std::vector<db::AudioEntry> audio,
                                          const db::OCREntry& ocr) const;
  boost::asio::awaitable<DoneReply> cleanup() const;
  boost::asio::awaitable<DoneReply> suspend() const;
  boost::asio::awaitable<DoneReply> resume() const;
  boost::asio::awaitable<std::optional<FrameCacheStats>> stats() const;
  const runtime::mpsc::Sender<FrameCacheRequest>& sender() const { return tx_; }

 private:
  runtime::mpsc::Sender<FrameCacheRequest> tx_;
};

}  // namespace vistrel::engine

namespace vistrel::engine::video_cache {

using engine::FrameCache;

// What the index file says, read without the cache task and without changing anything.
struct FrameCacheFileStats {
  std::size_t records = 0;
  std::size_t missing_files = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t frame_bytes = 0;  // lengths of the frame files there
  std::optional<UtcTime> oldest, newest;
};
std::expected<FrameCacheFileStats, FrameCacheError> read_frame_cache_stats(const std::filesystem::path& cache_dir);

}  // namespace vistrel::engine::video_cache
