// The scripted input backend: timed input events, secure-input switches and clipboard changes
// from a JSON script, on the recorder's clock (a virtual clock is advanced by the tap's passes).
//
//   {"install_fails": false, "listen_access": true,
//    "events": [{"at_ms": 0, "kind": "key", "code": 4, "flags": ["shift"]},
//               {"at_ms": 5, "kind": "click", "x": 10, "y": 40, "button": "left", "count": 1},
//               {"at_ms": 9, "kind": "move", "x": 20, "y": 40, "drag": "left"},
//               {"at_ms": 9, "kind": "scroll", "x": 1, "y": 2, "dx": 0, "dy": -1},
//               {"at_ms": 9, "kind": "tap_disabled", "reason": "timeout"},
//               {"at_ms": 9, "kind": "secure_input", "on": true},
//               {"at_ms": 9, "kind": "clipboard", "text": "hi", "secret": false, "hang": false}]}
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "vistrel/a11y/platform/clipboard/clipboard.hpp"
#include "vistrel/a11y/platform/input/scripted.hpp"
#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::a11y::input {
namespace {

using core::JsonError;
using core::JsonReader;

enum class Kind { key, click, move, scroll, tap_disabled, secure_input, clipboard };

struct Entry {
  std::int64_t at_ms = 0;
  Kind kind = Kind::key;
  std::int64_t code = 0;
  std::uint64_t flags = 0;
  double x = 0, y = 0;
  bool right = false;
  std::optional<bool> drag_right;  // move with a button held
  std::int64_t count = 1;
  std::int64_t dx = 0, dy = 0;
  bool timeout_reason = true;
  bool on = false;
  std::optional<std::string> text;
  bool secret = false;
  bool hang = false;
};

struct Script {
  bool install_fails = false;
  bool listen_access = true;
  std::vector<Entry> entries;
};

std::expected<std::uint64_t, JsonError> read_flags(JsonReader& r) {
  std::uint64_t bits = 0;
  VISTREL_TRY_VOID(core::for_each_json_element(r, [&](JsonReader& rr, std::size_t) -> std::expected<void, JsonError> {
    VISTREL_TRY(auto s, rr.read_string());
    static const std::pair<std::string_view, std::uint64_t> kNames[] = {
        {"shift", flag::kShift},     {"control", flag::kControl},      {"option", flag::kAlternate},
        {"command", flag::kCommand}, {"caps_lock", flag::kAlphaShift}, {"fn", flag::kSecondaryFn}};
    for (auto& [n, b] : kNames) {
      if (s == n) {
        bits |= b;
        return {};
      }
    }
    return std::unexpected(rr.data_error("unknown flag `" + s + "`"));
  }));
  return bits;
}

std::expected<Entry, JsonError> read_entry(JsonReader& r) {
  Entry e;
  std::optional<std::string> kind;
  VISTREL_TRY_VOID(
      core::for_each_json_member(r, [&](JsonReader& rr, std::string_view key) -> std::expected<void, JsonError> {
        auto num = [&](auto& out) -> std::expected<void, JsonError> {
          VISTREL_TRY(auto v, rr.read_f64());
          out = static_cast<std::remove_reference_t<decltype(out)>>(v);
          return {};
        };
        auto str = [&](std::string& out) -> std::expected<void, JsonError> {
          VISTREL_TRY(auto v, rr.read_string());
          out = v;
          return {};
        };
        auto boolean = [&](bool& out) -> std::expected<void, JsonError> {
          VISTREL_TRY(auto v, rr.read_bool());
          out = v;
          return {};
        };
        if (key == "at_ms") return num(e.at_ms);
        if (key == "kind") {
          std::string k;
          auto v = str(k);
          if (!v) return v;
          static const std::pair<std::string_view, Kind> kKinds[] = {{"key", Kind::key},
                                                                     {"click", Kind::click},
                                                                     {"move", Kind::move},
                                                                     {"scroll", Kind::scroll},
                                                                     {"tap_disabled", Kind::tap_disabled},
                                                                     {"secure_input", Kind::secure_input},
                                                                     {"clipboard", Kind::clipboard}};
          for (auto& [n, kd] : kKinds) {
            if (k == n) {
              e.kind = kd;
              kind = k;
              return {};
            }
          }
          return std::unexpected(rr.data_error("unknown event kind `" + k + "`"));
        }
        if (key == "code") return num(e.code);
        if (key == "flags") {
          VISTREL_TRY(auto f, read_flags(rr));
          e.flags = f;
          return {};
        }
        if (key == "x") return num(e.x);
        if (key == "y") return num(e.y);
        if (key == "count") return num(e.count);
        if (key == "dx") return num(e.dx);
        if (key == "dy") return num(e.dy);
        if (key == "button" || key == "drag") {
          std::string b;
          auto v = str(b);
          if (!v) return v;
          if (b != "left" && b != "right") return std::unexpected(rr.data_error("unknown button `" + b + "`"));
          if (key == "button")
            e.right = b == "right";
          else
            e.drag_right = b == "right";
          return {};
        }
        if (key == "reason") {
          std::string b;
          auto v = str(b);
          if (!v) return v;
          if (b != "timeout" && b != "user_input") return std::unexpected(rr.data_error("unknown reason `" + b + "`"));
          e.timeout_reason = b == "timeout";
          return {};
        }
        if (key == "on") return boolean(e.on);
        if (key == "secret") return boolean(e.secret);
        if (key == "hang") return boolean(e.hang);
        if (key == "text") {
          VISTREL_TRY(const bool null, rr.read_if_null());
          if (null) return {};
          std::string t;
          auto v = str(t);
          if (!v) return v;
          e.text = std::move(t);
          return {};
        }
        return std::unexpected(rr.data_error("unknown field `" + std::string(key) + "`"));
      }));
  if (!kind) return std::unexpected(r.data_error("missing field `kind`"));
  return e;
}

std::expected<Script, JsonError> parse_script(std::string_view text) {
  JsonReader r(text);
  Script s;
  VISTREL_TRY_VOID(
      core::for_each_json_member(r, [&](JsonReader& rr, std::string_view key) -> std::expected<void, JsonError> {
        if (key == "install_fails" || key == "listen_access") {
          VISTREL_TRY(auto v, rr.read_bool());
          (key == "install_fails" ? s.install_fails : s.listen_access) = v;
          return {};
        }
        if (key == "events") {
          return core::for_each_json_element(rr, [&](JsonReader& er, std::size_t) -> std::expected<void, JsonError> {
            VISTREL_TRY(auto e, read_entry(er));
            s.entries.push_back(std::move(e));
            return {};
          });
        }
        return std::unexpected(rr.data_error("unknown field `" + std::string(key) + "`"));
      }));
  VISTREL_TRY_VOID(r.finish());
  std::stable_sort(s.entries.begin(), s.entries.end(),
                   [](const Entry& a, const Entry& b) { return a.at_ms < b.at_ms; });
  return s;
}

// Shared script state: what has happened by the clock's current time.
class ScriptState {
 public:
  ScriptState(Script script, std::shared_ptr<runtime::Clock> clock)
      : script_(std::move(script)), clock_(std::move(clock)), origin_(clock_->now()) {}

  runtime::Clock& clock() { return *clock_; }
  const Script& script() const { return script_; }
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - origin_).count();
  }
  // Applies state entries due by now; returns the input entries due since the last call.
  std::vector<Entry> due_input() {
    std::lock_guard lk(mutex_);
    apply_locked();
    std::vector<Entry> out;
    out.swap(pending_input_);
    return out;
  }
  bool secure() {
    std::lock_guard lk(mutex_);
    apply_locked();
    return secure_;
  }
  std::int64_t change_count() {
    std::lock_guard lk(mutex_);
    apply_locked();
    return change_count_;
  }
  std::optional<Entry> clip() {
    std::lock_guard lk(mutex_);
    apply_locked();
    return clip_;
  }
  void sleep(std::chrono::nanoseconds d) {
    if (auto* v = dynamic_cast<runtime::VirtualClock*>(clock_.get())) {
      v->advance(std::chrono::duration_cast<runtime::Duration>(d));
    } else {
      std::this_thread::sleep_for(d);
    }
  }

 private:
  void apply_locked() {
    const auto now = elapsed_ms();
    while (next_ < script_.entries.size() && script_.entries[next_].at_ms <= now) {
      const Entry& e = script_.entries[next_++];
      switch (e.kind) {
        case Kind::secure_input:
          secure_ = e.on;
          break;
        case Kind::clipboard:
          ++change_count_;
          clip_ = e;
          break;
        default:
          pending_input_.push_back(e);
      }
    }
  }
  Script script_;
  std::shared_ptr<runtime::Clock> clock_;
  runtime::Instant origin_;
  std::mutex mutex_;
  std::size_t next_ = 0;
  bool secure_ = false;
  std::int64_t change_count_ = 0;
  std::optional<Entry> clip_;
  std::vector<Entry> pending_input_;
};

class ScriptedTap final : public InputTap {
 public:
  ScriptedTap(std::shared_ptr<ScriptState> st, std::uint64_t mask, TapCallback cb)
      : st_(std::move(st)), mask_(mask), cb_(std::move(cb)) {
    st_->due_input();  // input before the tap existed is not seen
  }
  void enable(bool on) override { enabled_ = on; }
  void invalidate() override { invalid_ = true; }
  void run_for(std::chrono::nanoseconds timeout) override {
    st_->sleep(timeout);
    for (const Entry& e : st_->due_input()) {
      if (invalid_) return;
      deliver(e);
    }
  }

 private:
  void send(std::uint32_t type, const InputEvent& ev) {
    if (!enabled_ && type < event_type::kTapDisabledByTimeout) return;
    if (type < 64 && !(mask_ & (1ull << type))) return;
    cb_(type, ev);
  }
  void deliver(const Entry& e) {
    InputEvent ev;
    ev.x = e.x;
    ev.y = e.y;
    ev.flags = e.flags;
    switch (e.kind) {
      case Kind::key:
        ev.set_field(field::kKeyboardEventKeycode, e.code);
        send(event_type::kKeyDown, ev);
        send(event_type::kKeyUp, ev);
        break;
      case Kind::click:
        ev.set_field(field::kMouseEventClickState, e.count);
        send(e.right ? event_type::kRightMouseDown : event_type::kLeftMouseDown, ev);
        send(e.right ? event_type::kRightMouseUp : event_type::kLeftMouseUp, ev);
        break;
      case Kind::move:
        send(!e.drag_right ? event_type::kMouseMoved
                           : (*e.drag_right ? event_type::kRightMouseDragged : event_type::kLeftMouseDragged),
             ev);
        break;
      case Kind::scroll:
        ev.set_field(field::kScrollWheelEventDeltaAxis1, e.dy);
        ev.set_field(field::kScrollWheelEventDeltaAxis2, e.dx);
        send(event_type::kScrollWheel, ev);
        break;
      case Kind::tap_disabled:
        enabled_ = false;
        send(e.timeout_reason ? event_type::kTapDisabledByTimeout : event_type::kTapDisabledByUserInput, ev);
        break;
      default:
        break;
    }
  }
  std::shared_ptr<ScriptState> st_;
  std::uint64_t mask_;
  TapCallback cb_;
  bool enabled_ = true;
  bool invalid_ = false;
};

class ScriptedClipboard final : public clipboard::ClipboardSource {
 public:
  explicit ScriptedClipboard(std::shared_ptr<ScriptState> st) : st_(std::move(st)) {}
  std::string backend_name() const override { return "scripted"; }
  std::int64_t change_count() override { return st_->change_count(); }
  clipboard::ClipboardText read_text(std::chrono::milliseconds timeout, std::size_t max_bytes) override {
    std::lock_guard lk(read_mutex_);
    auto c = st_->clip();
    if (!c) return {};
    if (c->hang) {
      st_->sleep(timeout);
      return {};
    }
    clipboard::ClipboardText out;
    out.secret = c->secret;
    if (c->text && !c->text->empty()) {
      std::string_view t = *c->text;
      if (t.size() > max_bytes) t = t.substr(0, max_bytes);
      out.text = core::utf8_lossy(t);
    }
    return out;
  }

 private:
  std::shared_ptr<ScriptState> st_;
  std::mutex read_mutex_;
};

class ScriptedInput final : public InputBackend {
 public:
  explicit ScriptedInput(std::shared_ptr<ScriptState> st)
      : st_(std::move(st)), clipboard_(std::make_shared<ScriptedClipboard>(st_)) {}
  std::string backend_name() const override { return "scripted"; }
  std::expected<std::unique_ptr<InputTap>, InputError> create_tap(std::uint64_t mask, TapCallback cb) override {
    if (st_->script().install_fails) return std::unexpected(InputError{"scripted", "tap installation refused"});
    return std::make_unique<ScriptedTap>(st_, mask, std::move(cb));
  }
  bool secure_input_enabled() override { return st_->secure(); }
  bool preflight_listen_access() override { return st_->script().listen_access && !st_->script().install_fails; }
  std::shared_ptr<clipboard::ClipboardSource> clipboard() override { return clipboard_; }

 private:
  std::shared_ptr<ScriptState> st_;
  std::shared_ptr<clipboard::ClipboardSource> clipboard_;
};

}  // namespace

std::expected<std::shared_ptr<InputBackend>, InputError> make_scripted_input_from_text(
    std::string_view text, std::string_view name, std::shared_ptr<runtime::Clock> clock) {
  auto script = parse_script(text);
  if (!script) return std::unexpected(InputError{std::string(name), script.error().to_string()});
  if (!clock) clock = runtime::real_clock();
  return std::make_shared<ScriptedInput>(std::make_shared<ScriptState>(std::move(*script), std::move(clock)));
}

std::expected<std::shared_ptr<InputBackend>, InputError> make_scripted_input(const std::string& path,
                                                                             std::shared_ptr<runtime::Clock> clock) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(InputError{path, "cannot read the input script"});
  std::ostringstream ss;
  ss << in.rdbuf();
  return make_scripted_input_from_text(ss.str(), path, std::move(clock));
}

std::expected<std::shared_ptr<InputBackend>, InputError> make_input_backend(std::string_view spec,
                                                                            std::shared_ptr<runtime::Clock> clock) {
  if (spec.empty() || spec == "x11") return make_x11_input_backend();
  if (spec.starts_with("scripted:")) return make_scripted_input(std::string(spec.substr(9)), std::move(clock));
  return std::unexpected(InputError{
      "VISTREL_INPUT_BACKEND", "unknown input backend `" + std::string(spec) + "` (expected x11 or scripted:<file>)"});
}

std::expected<std::shared_ptr<InputBackend>, InputError> make_input_backend_from_env(
    std::shared_ptr<runtime::Clock> clock) {
  const char* v = std::getenv("VISTREL_INPUT_BACKEND");
  return make_input_backend(v ? std::string_view(v) : std::string_view(), std::move(clock));
}

}  // namespace vistrel::a11y::input
