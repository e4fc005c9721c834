#include "vistrel/sck_capture/scripted.hpp"

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "vistrel/sck_capture/png.hpp"

namespace vistrel::sck_capture {
namespace {

// A pixel buffer whose every oddity comes from the script.
class ScriptedPixelBuffer final : public PixelBuffer {
 public:
  std::size_t w = 0, h = 0, bpr = 0, planes = 0;
  std::uint32_t format = kPixelFormatBGRA;
  std::int32_t lock_rc = 0, unlock_rc = 0;
  bool base_null = false, fault = false;
  std::vector<std::uint8_t> bytes;
  int unlocks = 0;

  std::size_t width() const override { return w; }
  std::size_t height() const override { return h; }
  std::size_t plane_count() const override { return planes; }
  std::uint32_t pixel_format() const override { return format; }
  std::int32_t lock_read_only() override { return lock_rc; }
  std::int32_t unlock_read_only() override {
    ++unlocks;
    return unlock_rc;
  }
  std::size_t bytes_per_row() const override {
    if (fault) throw std::runtime_error("buffer freed");
    return planes > 0 ? 0 : bpr;
  }
  const std::uint8_t* base_address() const override {
    return planes > 0 || base_null || bytes.empty() ? nullptr : bytes.data();
  }
  std::size_t plane_bytes_per_row(std::size_t plane) const override {
    if (fault) throw std::runtime_error("buffer freed");
    return plane == 0 ? bpr : 0;
  }
  const std::uint8_t* plane_base_address(std::size_t plane) const override {
    return plane == 0 && !base_null && !bytes.empty() ? bytes.data() : nullptr;
  }
};

PlatformError error_of(const nlohmann::json& j) {
  PlatformError e;
  e.message = j.value("error", std::string("error"));
  e.domain = j.value("domain", std::string());
  e.code = j.value("code", std::int64_t{0});
  return e;
}

Rect rect_of(const nlohmann::json& j) {
  Rect r;
  if (j.is_array() && j.size() == 4) {
    r.x = j[0].get<double>();
    r.y = j[1].get<double>();
    r.width = j[2].get<double>();
    r.height = j[3].get<double>();
  }
  return r;
}

ContentPtr content_of(const nlohmann::json& j) {
  auto c = std::make_shared<ShareableContent>();
  if (j.contains("displays")) {
    for (const auto& d : j["displays"]) {
      ScDisplay s;
      s.display_id = d.value("id", 0u);
      s.frame = rect_of(d.value("frame", nlohmann::json::array()));
      s.width = d.value("width", static_cast<std::uint32_t>(s.frame.width));
      s.height = d.value("height", static_cast<std::uint32_t>(s.frame.height));
      c->displays.push_back(s);
    }
  }
  if (j.contains("windows")) {
    for (const auto& w : j["windows"]) c->window_ids.push_back(w.get<std::uint32_t>());
  }
  return c;
}

std::vector<std::uint8_t> rgba_to_bgra(const RgbaFrame& f) {
  std::vector<std::uint8_t> out(f.data.size());
  for (std::size_t i = 0; i + 3 < f.data.size(); i += 4) {
    out[i] = f.data[i + 2];
    out[i + 1] = f.data[i + 1];
    out[i + 2] = f.data[i];
    out[i + 3] = f.data[i + 3];
  }
  return out;
}

// A shot of the script at the requested size; `std::nullopt` sample buffer when it says so.
std::expected<Sample, PlatformError> make_shot(const nlohmann::json& shot, const std::filesystem::path& base,
                                               std::uint32_t w, std::uint32_t h) {
  if (shot.contains("throw")) throw std::runtime_error(shot["throw"].get<std::string>());
  if (shot.contains("error")) return std::unexpected(error_of(shot));
  if (shot.value("no_image_buffer", false)) return Sample{};
  if (shot.contains("png")) {
    auto f = read_png_rgba((base / shot["png"].get<std::string>()).string());
    if (!f) return std::unexpected(PlatformError{"scripted", 1, f.error()});
    const std::size_t bpr = static_cast<std::size_t>(f->width) * 4;
    return Sample{std::make_unique<MemoryPixelBuffer>(f->width, f->height, bpr, rgba_to_bgra(*f))};
  }
  if (shot.contains("buffer")) {
    const auto& b = shot["buffer"];
    auto buf = std::make_unique<ScriptedPixelBuffer>();
    buf->w = b.value("width", std::size_t{w});
    buf->h = b.value("height", std::size_t{h});
    buf->bpr = b.value("bytes_per_row", buf->w * 4);
    buf->planes = b.value("planes", std::size_t{0});
    buf->base_null = b.value("base_null", false);
    buf->lock_rc = b.value("lock", 0);
    buf->unlock_rc = b.value("unlock", 0);
    buf->fault = b.value("fault", false);
    const std::size_t size = b.value("size", buf->bpr * buf->h);
    auto fill = b.value("fill", std::vector<int>{0, 0, 0, 255});
    buf->bytes.resize(size);
    for (std::size_t i = 0; i < size; ++i) buf->bytes[i] = static_cast<std::uint8_t>(fill[i % 4]);
    return Sample{std::move(buf)};
  }
  // "fill": one colour at the requested size.
  auto rgba = shot.value("fill", std::vector<int>{0, 0, 0, 255});
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<std::uint8_t> bytes(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i * 4] = static_cast<std::uint8_t>(rgba[2]);
    bytes[i * 4 + 1] = static_cast<std::uint8_t>(rgba[1]);
    bytes[i * 4 + 2] = static_cast<std::uint8_t>(rgba[0]);
    bytes[i * 4 + 3] = static_cast<std::uint8_t>(rgba[3]);
  }
  return Sample{std::make_unique<MemoryPixelBuffer>(w, h, static_cast<std::size_t>(w) * 4, std::move(bytes))};
}

class ScriptedStream final : public PlatformStream {
 public:
  ScriptedStream(FrameCallback cb, int frames, nlohmann::json shot, std::filesystem::path base, std::uint32_t w,
                 std::uint32_t h)
      : cb_(std::move(cb)) {
    thread_ = std::thread([this, frames, shot = std::move(shot), base = std::move(base), w, h] {
      for (int i = 0; i < frames; ++i) {
        auto s = make_shot(shot, base, w, h);
        if (s) cb_(std::move(*s));
      }
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopped_; });
    });
  }
  ~ScriptedStream() override { (void)stop(); }
  std::expected<void, PlatformError> stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    cb_ = nullptr;  // lets go of the frame sender
    return {};
  }

 private:
  FrameCallback cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

WindowDict window_dict_from_json(const nlohmann::json& j) {
  WindowDict d;
  if (!j.is_object()) return d;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (v.is_boolean()) {
      d[it.key()] = DictValue{v.get<bool>()};
    } else if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      d[it.key()] = DictValue{v.get<std::int64_t>()};
    } else if (v.is_number()) {
      d[it.key()] = DictValue{v.get<double>()};
    } else if (v.is_string()) {
      d[it.key()] = DictValue{v.get<std::string>()};
    } else if (v.is_object()) {
      d[it.key()] = DictValue{std::make_shared<const Dict>(window_dict_from_json(v))};
    }
  }
  return d;
}

ScriptedPlatform::ScriptedPlatform(nlohmann::json script, std::filesystem::path base_dir)
    : script_(std::move(script)), base_(std::move(base_dir)) {
  if (!script_.is_object()) script_ = nlohmann::json::object();
}

ScriptedPlatform::~ScriptedPlatform() = default;

const nlohmann::json& ScriptedPlatform::pick(const char* key, std::atomic<int>& counter) const {
  static const nlohmann::json empty = nlohmann::json::object();
  const int n = counter++;
  const auto it = script_.find(key);
  if (it == script_.end()) return empty;
  if (!it->is_array()) return *it;
  if (it->empty()) return empty;
  return (*it)[std::min<std::size_t>(static_cast<std::size_t>(n), it->size() - 1)];
}

std::expected<ContentPtr, PlatformError> ScriptedPlatform::get_shareable_content() {
  const nlohmann::json* j;
  if (script_.contains("fetches")) {
    j = &pick("fetches", fetches_);
  } else {
    ++fetches_;
    j = script_.contains("content") ? &script_["content"] : nullptr;
  }
  if (!j) return std::make_shared<ShareableContent>();
  if (j->contains("throw")) throw std::runtime_error((*j)["throw"].get<std::string>());
  if (j->contains("error")) return std::unexpected(error_of(*j));
  return content_of(*j);
}

std::uint32_t ScriptedPlatform::online_display_count() { return script_.value("online_display_count", 0u); }

DisplayState ScriptedPlatform::display_state(std::uint32_t id) {
  DisplayState s;
  const auto all = script_.find("display_state");
  if (all == script_.end()) return s;
  const auto it = all->find(std::to_string(id));
  if (it == all->end()) return s;
  s.pixels_wide = it->value("pixels_wide", std::uint64_t{0});
  s.pixels_high = it->value("pixels_high", std::uint64_t{0});
  s.bounds = rect_of(it->value("bounds", nlohmann::json::array()));
  s.is_builtin = it->value("builtin", false);
  s.is_active = it->value("active", true);
  s.is_asleep = it->value("asleep", false);
  s.is_main = it->value("main", false);
  s.model_number = it->value("model", 0u);
  return s;
}

std::expected<Sample, PlatformError> ScriptedPlatform::capture_screenshot(const ShareableContent&, const ScDisplay&,
                                                                          const std::vector<std::uint32_t>& excluded,
                                                                          const CaptureConfig& config) {
  {
    std::lock_guard lk(mu_);
    last_excluded_ = excluded;
    last_config_ = config;
  }
  const auto& shot = pick("screenshots", screenshots_);
  return make_shot(shot, base_, config.width, config.height);
}

std::expected<std::unique_ptr<PlatformStream>, PlatformError> ScriptedPlatform::start_stream(
    const ShareableContent&, const ScDisplay&, const std::vector<std::uint32_t>& excluded, const CaptureConfig& config,
    FrameCallback on_frame) {
  {
    std::lock_guard lk(mu_);
    last_excluded_ = excluded;
    last_config_ = config;
  }
  const auto s = script_.value("stream", nlohmann::json::object());
  if (s.contains("throw")) throw std::runtime_error(s["throw"].get<std::string>());
  if (s.contains("error")) return std::unexpected(error_of(s));
  auto shot = s.value("shot", nlohmann::json::object());
  return std::make_unique<ScriptedStream>(std::move(on_frame), s.value("frames", 0), std::move(shot), base_,
                                          config.width, config.height);
}

std::optional<std::string> ScriptedPlatform::product_version_output() {
  const auto it = script_.find("product_version");
  if (it == script_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::vector<std::uint32_t>, std::string> ScriptedPlatform::active_display_list() {
  const auto it = script_.find("active_displays");
  if (it == script_.end()) return std::vector<std::uint32_t>{};
  if (it->is_object()) return std::unexpected(it->value("error", std::string("error")));
  return it->get<std::vector<std::uint32_t>>();
}

std::expected<FallbackImage, std::string> ScriptedPlatform::window_list_image(const Rect& bounds) {
  ++fallback_images_;
  const auto shot = script_.value("fallback_image", nlohmann::json::object());
  if (shot.contains("error")) return std::unexpected(shot["error"].get<std::string>());
  auto s = make_shot(shot, base_, static_cast<std::uint32_t>(bounds.width), static_cast<std::uint32_t>(bounds.height));
  if (!s || !s->image_buffer) return std::unexpected(std::string("no image data"));
  FallbackImage img;
  auto& b = *s->image_buffer;
  img.width = static_cast<std::uint32_t>(b.width());
  img.height = static_cast<std::uint32_t>(b.height());
  img.bytes_per_row = b.bytes_per_row();
  img.bgra.assign(b.base_address(), b.base_address() + img.bytes_per_row * img.height);
  return img;
}

std::optional<std::vector<WindowDict>> ScriptedPlatform::window_list() {
  ++window_lists_;
  const auto it = script_.find("windows");
  if (it == script_.end()) return std::vector<WindowDict>{};
  if (!it->is_array()) return std::nullopt;
  std::vector<WindowDict> out;
  for (const auto& w : *it) out.push_back(window_dict_from_json(w));
  return out;
}

std::optional<FocusedWindow> ScriptedPlatform::focused_window() {
  const auto it = script_.find("focused");
  if (it == script_.end() || !it->is_object()) return std::nullopt;
  FocusedWindow f;
  f.pid = it->value("pid", 0);
  if (it->contains("title") && (*it)["title"].is_string()) f.title = (*it)["title"].get<std::string>();
  return f;
}

std::vector<RunningApplication> ScriptedPlatform::running_applications() {
  std::vector<RunningApplication> out;
  const auto it = script_.find("applications");
  if (it == script_.end()) return out;
  for (const auto& a : *it) {
    RunningApplication r;
    r.pid = a.value("pid", 0);
    if (a.contains("name") && a["name"].is_string()) r.name = a["name"].get<std::string>();
    if (a.contains("bundle_id") && a["bundle_id"].is_string()) r.bundle_identifier = a["bundle_id"].get<std::string>();
    r.active = a.value("active", false);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<RunningApplication> ScriptedPlatform::running_application(std::int32_t pid) {
  for (auto& a : running_applications()) {
    if (a.pid == pid) return a;
  }
  return std::nullopt;
}

bool ScriptedPlatform::preflight_capture_access() { return script_.value("preflight", true); }

bool ScriptedPlatform::request_capture_access() {
  ++capture_requests_;
  return preflight_capture_access();
}

std::optional<Point> ScriptedPlatform::cursor_position() {
  const auto it = script_.find("cursor");
  if (it == script_.end() || !it->is_object()) return std::nullopt;
  return Point{it->value("x", 0.0), it->value("y", 0.0)};
}

Subscription ScriptedPlatform::on_workspace_event(WorkspaceCallback cb) {
  std::lock_guard lk(mu_);
  const int id = next_cb_++;
  ws_cbs_.emplace_back(id, std::move(cb));
  return Subscription([this, id] {
    std::lock_guard lk2(mu_);
    std::erase_if(ws_cbs_, [&](auto& p) { return p.first == id; });
  });
}

Subscription ScriptedPlatform::on_display_reconfiguration(ReconfigurationCallback cb) {
  std::lock_guard lk(mu_);
  const int id = next_cb_++;
  rc_cbs_.emplace_back(id, std::move(cb));
  return Subscription([this, id] {
    std::lock_guard lk2(mu_);
    std::erase_if(rc_cbs_, [&](auto& p) { return p.first == id; });
  });
}

void ScriptedPlatform::emit_workspace_event(const WorkspaceEvent& e) {
  std::vector<WorkspaceCallback> cbs;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, cb] : ws_cbs_) cbs.push_back(cb);
  }
  for (auto& cb : cbs) cb(e);
}

void ScriptedPlatform::emit_reconfiguration(std::uint32_t display_id, std::uint32_t flags) {
  std::vector<ReconfigurationCallback> cbs;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, cb] : rc_cbs_) cbs.push_back(cb);
  }
  for (auto& cb : cbs) cb(display_id, flags);
}

std::vector<std::uint32_t> ScriptedPlatform::last_excluded() const {
  std::lock_guard lk(mu_);
  return last_excluded_;
}

CaptureConfig ScriptedPlatform::last_config() const {
  std::lock_guard lk(mu_);
  return last_config_;
}

std::shared_ptr<ScreenPlatform> make_scripted_platform_from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return make_unavailable_platform(fmt::format("cannot read screen script \"{}\"", path));
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return make_unavailable_platform(fmt::format("screen script \"{}\" is not valid JSON", path));
  return std::make_shared<ScriptedPlatform>(std::move(j), std::filesystem::path(path).parent_path());
}

}  // namespace vistrel::sck_capture
