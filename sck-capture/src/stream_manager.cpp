#include "vistrel/sck_capture/stream_manager.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/sck_capture/capture.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::sck_capture {

namespace detail {
struct FrameChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RgbaFrame> queue;
  bool sender_alive = true;
};
}  // namespace detail

namespace {

constexpr std::string_view kLog = "sck_capture::stream_manager";
std::atomic<std::uint32_t> g_max_width{0};

// The one sending end; closing the channel when it goes away.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<detail::FrameChannelState> s) : s_(std::move(s)) {}
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  ~FrameSender() {
    {
      std::lock_guard lk(s_->mu);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
  }
  // Never waits: a full queue or a gone receiver drops the frame.
  void try_send(RgbaFrame f) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->queue.size() >= kHdFrameChannelCapacity || s_.use_count() <= 1) return;
      s_->queue.push_back(std::move(f));
    }
    s_->cv.notify_one();
  }

 private:
  std::shared_ptr<detail::FrameChannelState> s_;
};

}  // namespace

std::optional<RgbaFrame> FrameReceiver::try_recv() {
  std::lock_guard lk(s_->mu);
  if (s_->queue.empty()) return std::nullopt;
  RgbaFrame f = std::move(s_->queue.front());
  s_->queue.pop_front();
  return f;
}

std::optional<RgbaFrame> FrameReceiver::recv() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return !s_->queue.empty() || !s_->sender_alive; });
  if (s_->queue.empty()) return std::nullopt;
  RgbaFrame f = std::move(s_->queue.front());
  s_->queue.pop_front();
  return f;
}

std::optional<RgbaFrame> FrameReceiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || !s_->sender_alive; });
  if (s_->queue.empty()) return std::nullopt;
  RgbaFrame f = std::move(s_->queue.front());
  s_->queue.pop_front();
  return f;
}

bool FrameReceiver::ended() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.empty() && !s_->sender_alive;
}

std::size_t FrameReceiver::queued() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

std::uint32_t max_capture_width() { return g_max_width.load(std::memory_order_relaxed); }
void set_max_capture_width(std::uint32_t width) { g_max_width.store(width, std::memory_order_relaxed); }

HdStreamGeometry hd_stream_geometry(std::uint32_t w, std::uint32_t h, std::uint32_t m, std::uint32_t fps) {
  HdStreamGeometry g;
  if (m != 0 && w > m && w != 0 && h != 0) {
    g.width = m;
    g.height = static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) * m + w / 2) / w);
  } else {
    g.width = std::max(w, 1u);
    g.height = h;
  }
  if (g.height == 0) g.height = 1;
  g.fps = fps == 0 ? 1 : std::min(fps, 60u);
  return g;
}

HdCaptureStream::HdCaptureStream(std::unique_ptr<PlatformStream> stream, FrameReceiver frames, std::uint32_t id,
                                 std::uint32_t w, std::uint32_t h, std::uint32_t fps)
    : stream_(std::move(stream)), frames_(std::move(frames)), display_id_(id), width_(w), height_(h), fps_(fps) {}

HdCaptureStream::HdCaptureStream(HdCaptureStream&& o) noexcept
    : stream_(std::move(o.stream_)),
      frames_(o.frames_),
      display_id_(o.display_id_),
      width_(o.width_),
      height_(o.height_),
      fps_(o.fps_) {}

HdCaptureStream& HdCaptureStream::operator=(HdCaptureStream&& o) noexcept {
  if (this != &o) {
    stop();
    stream_ = std::move(o.stream_);
    frames_ = o.frames_;
    display_id_ = o.display_id_;
    width_ = o.width_;
    height_ = o.height_;
    fps_ = o.fps_;
  }
  return *this;
}

HdCaptureStream::~HdCaptureStream() { stop(); }

void HdCaptureStream::stop() {
  if (!stream_) return;
  log::debug(kLog, "stopping HD SCK stream");
  // Errors of the stop are of no use to anyone here.
  (void)run_guarded([&] { (void)stream_->stop(); });
  stream_.reset();
}

std::expected<HdCaptureStream, CaptureKitError> start_hd_stream(const HdMonitor& monitor, std::uint32_t fps,
                                                                const std::vector<std::uint32_t>& excluded) {
  const auto g = hd_stream_geometry(monitor.width, monitor.height, max_capture_width(), fps);
  auto state = std::make_shared<detail::FrameChannelState>();
  FrameReceiver receiver(state);

  VISTREL_TRY(auto content, fetch_shareable_content_with_retry());
  const ContentPtr c = content ? content : std::make_shared<ShareableContent>();
  const auto it = std::find_if(c->displays.begin(), c->displays.end(),
                               [&](const ScDisplay& d) { return d.display_id == monitor.display_id; });
  if (it == c->displays.end()) return std::unexpected(CaptureKitError::monitor_not_found(monitor.display_id));

  std::vector<std::uint32_t> windows;
  if (!excluded.empty()) {
    for (auto wid : c->window_ids) {
      if (std::find(excluded.begin(), excluded.end(), wid) != excluded.end()) windows.push_back(wid);
    }
    if (!windows.empty()) {
      log::debug(kLog, "exclusion filter: {} window(s) for display {}", windows.size(), it->display_id);
    }
  }
  CaptureConfig config;
  config.width = g.width;
  config.height = g.height;
  config.frames_per_second = g.fps;
  config.shows_cursor = false;
  config.scales_to_fit = true;

  // The callback owns the sending end; the platform lets go of it when the stream stops.
  auto sender = std::make_shared<FrameSender>(state);
  FrameCallback on_frame = [sender](Sample sample) {
    if (!sample.image_buffer) return;
    auto frame = image_buf_to_rgba(*sample.image_buffer);
    if (!frame) {
      log::debug(kLog, "stream frame conversion failed: {}", frame.error().to_string());
      return;
    }
    sender->try_send(std::move(*frame));
  };
  sender.reset();

  auto p = platform();
  std::expected<std::expected<std::unique_ptr<PlatformStream>, PlatformError>, CaptureKitError> started;
  try {
    started = p->start_stream(*c, *it, windows, config, std::move(on_frame));
  } catch (const std::exception& e) {
    return std::unexpected(CaptureKitError::failed(fmt::format(
        "failed to start stream: {}", CaptureKitError::failed(fmt::format("Thread panicked: {}", e.what())).message)));
  } catch (...) {
    return std::unexpected(CaptureKitError::failed(fmt::format(
        "failed to start stream: {}", CaptureKitError::failed("Thread panicked with unknown payload").message)));
  }
  if (!*started) {
    return std::unexpected(
        CaptureKitError::failed(fmt::format("stream start error: {}", started->error().to_string())));
  }
  log::info(kLog, "HD SCK stream started for display {} ({}x{}, {}fps, {} excluded)", it->display_id, g.width, g.height,
            g.fps, excluded.size());
  log::info(kLog, "HD capture stream started for display {} ({}x{} @ {}fps)", monitor.display_id, g.width, g.height,
            g.fps);
  return HdCaptureStream(std::move(**started), receiver, monitor.display_id, g.width, g.height, g.fps);
}

}  // namespace vistrel::sck_capture
