#include "vistrel/a11y/platform/scripted.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <typeinfo>
#include <variant>

#include <nlohmann/json.hpp>

#include "vistrel/core/json_reader.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::a11y {

namespace {

using core::JsonError;
using core::JsonReader;
using core::JsonValueKind;
using namespace std::chrono_literals;

template <class T>
using JResult = std::expected<T, JsonError>;

struct Ref {
  std::string id;
  core::JsonPosition at;
};
using SValue = std::variant<std::string, bool, double, AxPoint, AxSize, Ref, std::vector<Ref>>;

struct LineTable {
  std::vector<std::int64_t> starts;  // UTF-16 offsets of line starts, ascending, first 0
  std::vector<AxRect> rects;         // one per line (may be shorter)
};

// An element's few attributes, looked up by a scan that compares lengths first: cheaper than
// a tree of strings at the sizes fixtures have.
class AttrTable {
 public:
  const SValue* find(std::string_view name) const {
    // Names share their "AX" start: the last character rejects most of them cheaply.
    for (const auto& [k, v] : items_) {
      if (k.size() == name.size() && (name.empty() || k.back() == name.back()) && k == name) return &v;
    }
    return nullptr;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void set(std::string_view name, SValue v) {
    if (const SValue* old = find(name)) {
      *const_cast<SValue*>(old) = std::move(v);
      return;
    }
    items_.emplace_back(std::string(name), std::move(v));
  }

 private:
  std::vector<std::pair<std::string, SValue>> items_;
};

// Lookups in the per-element sets and maps, which are nearly always empty.
template <class C>
inline bool has(const C& c, std::string_view key) {
  return !c.empty() && c.contains(key);
}
template <class M>
inline const double* find_ms(const M& m, std::string_view key) {
  if (m.empty()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

struct SApp;
struct SNode;
using SNodePtr = std::shared_ptr<SNode>;

struct SNode final : AxElementData {
  std::string id;
  std::int32_t pid = 0;
  AttrTable attrs;
  std::vector<SNodePtr> children;
  SNode* parent = nullptr;
  const SApp* owner = nullptr;  // the application of `pid`, set once the fixture is loaded
  bool plain = false;           // no latency, failure, time-out or cache entries anywhere for it
  std::map<std::string, double, std::less<>> latency_ms;
  std::set<std::string, std::less<>> fail, timeouts, settable;
  std::set<std::string, std::less<>> cached;  // still answered while the app is stopped
  bool gone = false;
  std::optional<LineTable> lines;
  std::uint32_t window_id = 0;
  mutable std::atomic<float> messaging_timeout{0};  // 0: inherit the application's
};

struct SApp {
  std::int32_t pid = 0;
  std::optional<std::string> name;
  bool active = false;
  bool stopped = false;
  std::optional<double> dies_at_ms;
  SNodePtr root;
};

struct TimelineEvent {
  double at_ms = 0;
  std::optional<std::optional<std::int32_t>> focus;  // set: focused app changes (inner empty: none)
  std::optional<std::string> notification;
  std::int32_t pid = 0;
  std::optional<Ref> element;
};

struct Fixture {
  bool trusted = true;
  std::optional<std::int32_t> focused_app;
  std::vector<SApp> apps;
  SNodePtr system;
  std::map<std::string, double, std::less<>> latency_ms;
  double default_timeout_ms = 6000;
  std::vector<TimelineEvent> timeline;
  std::map<std::string, SNodePtr, std::less<>> by_id;
  std::vector<Ref> refs;  // every reference, checked once all ids are known
};

// ---------------------------------------------------------------------------------------------
// Fixture reading: the shared strict reader, with our own structural checks at their place.

// Members of an object, refusing a key named twice.
JResult<void> each_member(JsonReader& r, const std::function<JResult<void>(JsonReader&, std::string_view)>& fn) {
  std::set<std::string, std::less<>> seen;
  return core::for_each_json_member(r, [&](JsonReader& r2, std::string_view key) -> JResult<void> {
    if (!seen.insert(std::string(key)).second)
      return std::unexpected(r2.data_error(fmt::format("duplicate key `{}`", key)));
    return fn(r2, key);
  });
}

class Parser {
 public:
  explicit Parser(std::string_view text) : r_(text) {}

  JResult<Fixture> run() {
    Fixture f;
    f.system = std::make_shared<SNode>();
    VISTREL_TRY(const auto kind, r_.peek_kind());
    if (kind != JsonValueKind::object) return std::unexpected(r_.data_error("a fixture must be an object"));
    VISTREL_TRY_VOID(each_member(r_, [&](JsonReader& r, std::string_view key) -> JResult<void> {
      if (key == "trusted") return assign(f.trusted, r.read_bool());
      if (key == "focused_app") {
        VISTREL_TRY(auto n, r.read_if_null());
        if (n) return {};
        VISTREL_TRY(auto v, read_pid(r));
        f.focused_app = v;
        return {};
      }
      if (key == "default_timeout_ms") return assign(f.default_timeout_ms, r.read_f64());
      if (key == "latency_ms") return read_number_map(r, f.latency_ms);
      if (key == "system") return read_element(r, *f.system, 0, f);
      if (key == "apps") {
        return core::for_each_json_element(r, [&](JsonReader& r2, std::size_t) { return read_app(r2, f); });
      }
      if (key == "timeline") {
        return core::for_each_json_element(r, [&](JsonReader& r2, std::size_t) { return read_event(r2, f); });
      }
      return std::unexpected(r.data_error(fmt::format("unknown field `{}`", key)));
    }));
    VISTREL_TRY_VOID(r_.finish());
    for (const auto& ref : f.refs) {
      if (!f.by_id.contains(ref.id)) {
        JsonError err;
        err.kind = core::JsonErrorKind::data;
        err.message = fmt::format("unknown element id `{}`", ref.id);
        err.position = ref.at;
        return std::unexpected(err);
      }
    }
    return f;
  }

 private:
  template <class T, class E>
  static JResult<void> assign(T& out, std::expected<E, JsonError> v) {
    // Checked in place: moving the parameter into the kit's temporary trips g++ 12's maybe-uninitialized.
    if (!v) return std::unexpected(v.error());
    out = static_cast<T>(*v);
    return {};
  }

  static JResult<std::int32_t> read_pid(JsonReader& r) {
    VISTREL_TRY(auto v, r.read_i64());
    if (v <= 0 || v > INT32_MAX) return std::unexpected(r.data_error("a pid must be a positive 32-bit integer"));
    return static_cast<std::int32_t>(v);
  }

  static JResult<void> read_number_map(JsonReader& r, std::map<std::string, double, std::less<>>& out) {
    return each_member(r, [&](JsonReader& r2, std::string_view key) -> JResult<void> {
      VISTREL_TRY(auto v, r2.read_f64());
      out[std::string(key)] = v;
      return {};
    });
  }

  static JResult<void> read_string_set(JsonReader& r, std::set<std::string, std::less<>>& out) {
    return core::for_each_json_element(r, [&](JsonReader& r2, std::size_t) -> JResult<void> {
      VISTREL_TRY(auto v, r2.read_string());
      out.insert(std::move(v));
      return {};
    });
  }

  static JResult<Ref> read_ref_object(JsonReader& r) {
    Ref ref;
    ref.at = r.position();
    VISTREL_TRY(auto v, r.read_value());
    if (!v.is_object() || v.size() != 1 || !v.contains("ref") || !v["ref"].is_string()) {
      return std::unexpected(r.data_error("expected an element reference {\"ref\": \"<id>\"}"));
    }
    ref.id = v["ref"].get<std::string>();
    return ref;
  }

  JResult<SValue> read_attribute(JsonReader& r, Fixture& f) {
    VISTREL_TRY(auto k, r.peek_kind());
    switch (k) {
      case JsonValueKind::string: {
        VISTREL_TRY(auto s, r.read_string());
        return SValue(std::move(s));
      }
      case JsonValueKind::boolean: {
        VISTREL_TRY(auto b, r.read_bool());
        return SValue(b);
      }
      case JsonValueKind::number: {
        VISTREL_TRY(auto d, r.read_f64());
        return SValue(d);
      }
      case JsonValueKind::array: {
        std::vector<Ref> refs;
        VISTREL_TRY_VOID(core::for_each_json_element(r, [&](JsonReader& r2, std::size_t) -> JResult<void> {
          VISTREL_TRY(auto ref, read_ref_object(r2));
          f.refs.push_back(ref);
          refs.push_back(std::move(ref));
          return {};
        }));
        return SValue(std::move(refs));
      }
      case JsonValueKind::object: {
        const auto at = r.position();
        VISTREL_TRY(auto v, r.read_value());
        auto num = [&](const char* key) { return v.contains(key) && v[key].is_number(); };
        if (v.size() == 2 && num("x") && num("y")) return SValue(AxPoint{v["x"].get<double>(), v["y"].get<double>()});
        if (v.size() == 2 && num("width") && num("height")) {
          return SValue(AxSize{v["width"].get<double>(), v["height"].get<double>()});
        }
        if (v.size() == 1 && v.contains("ref") && v["ref"].is_string()) {
          Ref ref{v["ref"].get<std::string>(), at};
          f.refs.push_back(ref);
          return SValue(std::move(ref));
        }
        JsonError err =
            r.data_error("unknown attribute type (expected a string, bool, number, {x,y}, {width,height} or {ref})");
        err.position = at;
        return std::unexpected(err);
      }
      case JsonValueKind::null:
        break;
    }
    return std::unexpected(r.data_error("unknown attribute type null"));
  }

  static JResult<LineTable> read_lines(JsonReader& r) {
    const auto at = r.position();
    VISTREL_TRY(auto v, r.read_value());
    auto bad = [&](std::string msg) {
      JsonError err = r.data_error(std::move(msg));
      err.position = at;
      return std::unexpected(err);
    };
    if (!v.is_object() || !v["starts"].is_array()) return bad("lines need an array `starts`");
    LineTable t;
    for (const auto& s : v["starts"]) {
      if (!s.is_number_integer()) return bad("line starts must be integers");
      t.starts.push_back(s.get<std::int64_t>());
    }
    if (t.starts.empty() || t.starts.front() != 0 || !std::is_sorted(t.starts.begin(), t.starts.end())) {
      return bad("line starts must begin at 0 and ascend");
    }
    if (v.contains("rects")) {
      if (!v["rects"].is_array()) return bad("`rects` must be an array");
      for (const auto& q : v["rects"]) {
        if (!q.is_array() || q.size() != 4 ||
            !std::all_of(q.begin(), q.end(), [](const auto& x) { return x.is_number(); })) {
          return bad("a line rect is [x, y, width, height]");
        }
        t.rects.push_back({q[0].get<double>(), q[1].get<double>(), q[2].get<double>(), q[3].get<double>()});
      }
    }
    return t;
  }

  JResult<void> read_element(JsonReader& r, SNode& n, std::int32_t pid, Fixture& f) {
    n.pid = pid;
    VISTREL_TRY(auto k, r.peek_kind());
    if (k != JsonValueKind::object) return std::unexpected(r.data_error("an element must be an object"));
    return each_member(r, [&](JsonReader& r2, std::string_view key) -> JResult<void> {
      if (key == "id") {
        VISTREL_TRY(auto s, r2.read_string());
        if (f.by_id.contains(s)) return std::unexpected(r2.data_error(fmt::format("duplicate element id `{}`", s)));
        n.id = s;
        // The node is owned by its parent; the index only refers to it.
        f.by_id[s] = SNodePtr(SNodePtr{}, &n);
        return {};
      }
      if (key == "attributes") {
        return each_member(r2, [&](JsonReader& r3, std::string_view name) -> JResult<void> {
          VISTREL_TRY(auto v, read_attribute(r3, f));
          n.attrs.set(name, std::move(v));
          return {};
        });
      }
      if (key == "children") {
        VISTREL_TRY(auto ck, r2.peek_kind());
        if (ck != JsonValueKind::array) return std::unexpected(r2.data_error("`children` must be an array"));
        return core::for_each_json_element(r2, [&](JsonReader& r3, std::size_t) -> JResult<void> {
          auto child = std::make_shared<SNode>();
          child->parent = &n;
          auto e = read_element(r3, *child, pid, f);
          if (!e) return e;
          n.children.push_back(std::move(child));
          return {};
        });
      }
      if (key == "latency_ms") return read_number_map(r2, n.latency_ms);
      if (key == "fail") return read_string_set(r2, n.fail);
      if (key == "timeout") return read_string_set(r2, n.timeouts);
      if (key == "settable") return read_string_set(r2, n.settable);
      if (key == "cached") return read_string_set(r2, n.cached);
      if (key == "gone") return assign(n.gone, r2.read_bool());
      if (key == "window_id") return assign(n.window_id, r2.read_u32());
      if (key == "lines") {
        VISTREL_TRY(auto t, read_lines(r2));
        n.lines = std::move(t);
        return {};
      }
      return std::unexpected(r2.data_error(fmt::format("unknown field `{}`", key)));
    });
  }

  JResult<void> read_app(JsonReader& r, Fixture& f) {
    SApp app;
    app.root = std::make_shared<SNode>();
    bool have_pid = false;
    auto e = each_member(r, [&](JsonReader& r2, std::string_view key) -> JResult<void> {
      if (key == "pid") {
        VISTREL_TRY(auto p, read_pid(r2));
        app.pid = p;
        have_pid = true;
        return {};
      }
      if (key == "name") {
        VISTREL_TRY(auto n, r2.read_if_null());
        if (n) return {};
        VISTREL_TRY(auto s, r2.read_string());
        app.name = std::move(s);
        return {};
      }
      if (key == "active") return assign(app.active, r2.read_bool());
      if (key == "stopped") return assign(app.stopped, r2.read_bool());
      if (key == "dies_at_ms") {
        VISTREL_TRY(auto d, r2.read_f64());
        app.dies_at_ms = d;
        return {};
      }
      if (key == "element") {
        if (!have_pid) return std::unexpected(r2.data_error("`pid` must come before `element`"));
        return read_element(r2, *app.root, app.pid, f);
      }
      return std::unexpected(r2.data_error(fmt::format("unknown field `{}`", key)));
    });
    if (!e) return e;
    if (!have_pid) return std::unexpected(r.data_error("missing field `pid`"));
    app.root->pid = app.pid;
    if (!app.root->attrs.contains("AXRole")) app.root->attrs.set("AXRole", SValue(std::string("AXApplication")));
    if (app.name && !app.root->attrs.contains("AXTitle")) app.root->attrs.set("AXTitle", SValue(*app.name));
    f.apps.push_back(std::move(app));
    return {};
  }

  JResult<void> read_event(JsonReader& r, Fixture& f) {
    TimelineEvent ev;
    auto e = each_member(r, [&](JsonReader& r2, std::string_view key) -> JResult<void> {
      if (key == "at_ms") return assign(ev.at_ms, r2.read_f64());
      if (key == "focus") {
        VISTREL_TRY(auto n, r2.read_if_null());
        if (n) {
          ev.focus = std::optional<std::int32_t>{};
          return {};
        }
        VISTREL_TRY(auto p, read_pid(r2));
        ev.focus = std::optional<std::int32_t>{p};
        return {};
      }
      if (key == "notification") {
        VISTREL_TRY(auto s, r2.read_string());
        ev.notification = std::move(s);
        return {};
      }
      if (key == "pid") {
        VISTREL_TRY(auto p, read_pid(r2));
        ev.pid = p;
        return {};
      }
      if (key == "element") {
        Ref ref;
        ref.at = r2.position();
        VISTREL_TRY(auto s, r2.read_string());
        ref.id = std::move(s);
        f.refs.push_back(ref);
        ev.element = std::move(ref);
        return {};
      }
      return std::unexpected(r2.data_error(fmt::format("unknown field `{}`", key)));
    });
    if (!e) return e;
    f.timeline.push_back(std::move(ev));
    return {};
  }

  JsonReader r_;
};

// ---------------------------------------------------------------------------------------------

class ScriptedPlatform;

class ScriptedObserver final : public AxObserver {
 public:
  ScriptedObserver(std::shared_ptr<ScriptedPlatform> p, std::int32_t pid, AxNotificationCallback cb)
      : platform_(std::move(p)), pid_(pid), cb_(std::move(cb)) {}
  std::int32_t pid() const override { return pid_; }
  bool add_notification(const AxElement&, std::string_view name) override {
    std::lock_guard lk(mu_);
    names_.insert(std::string(name));
    return true;
  }
  bool remove_notification(const AxElement&, std::string_view name) override {
    std::lock_guard lk(mu_);
    return names_.erase(std::string(name)) > 0;
  }
  void run_for(std::chrono::nanoseconds timeout) override;

  bool wants(std::string_view name) {
    std::lock_guard lk(mu_);
    return names_.contains(name);
  }

 private:
  std::shared_ptr<ScriptedPlatform> platform_;
  std::int32_t pid_;
  AxNotificationCallback cb_;
  std::mutex mu_;
  std::set<std::string, std::less<>> names_;
  std::size_t next_event_ = 0;
};

class ScriptedPlatform final : public AxPlatform, public std::enable_shared_from_this<ScriptedPlatform> {
 public:
  ScriptedPlatform(Fixture f, std::shared_ptr<runtime::Clock> clock)
      : f_(std::move(f)), clock_(std::move(clock)), t0_(clock_->now()) {
    active_.clear();
    for (const auto& a : f_.apps) {
      if (a.active) active_.insert(a.pid);
    }
    focused_ = f_.focused_app;
    for (auto& a : f_.apps) set_owner(*a.root);
  }

  std::string backend_name() const override { return "scripted"; }

  bool is_trusted(bool) override { return f_.trusted; }

  AxElement system_wide() override { return AxElement(f_.system, 0); }

  AxElement application(std::int32_t pid) override {
    if (const SApp* a = app(pid)) return AxElement(a->root, pid);
    auto empty = std::make_shared<SNode>();
    empty->pid = pid;
    empty->gone = true;
    return AxElement(empty, pid);
  }

  std::optional<AxElement> element_at(const AxElement& root, double x, double y) override {
    apply_timeline();
    const SNode* start = node(root);
    if (!start) return std::nullopt;
    if (start == f_.system.get()) {
      if (!focused_) return std::nullopt;
      const SApp* a = app(*focused_);
      if (!a) return std::nullopt;
      start = a->root.get();
    }
    const SNode* best = nullptr;
    hit(*start, x, y, best);
    if (!best) return std::nullopt;
    return handle(*best);
  }

  std::vector<AxRunningApp> running_applications() override {
    apply_timeline();
    std::vector<AxRunningApp> out;
    for (const auto& a : f_.apps) out.push_back({a.pid, a.name, active_.contains(a.pid)});
    return out;
  }

  std::optional<AxRunningApp> running_application(std::int32_t pid) override {
    for (auto& a : running_applications()) {
      if (a.pid == pid) return a;
    }
    return std::nullopt;
  }

  std::optional<std::string> read_string(const AxElement& e, std::string_view attr) override {
    return typed<std::string>(e, attr);
  }
  std::optional<bool> read_bool(const AxElement& e, std::string_view attr) override { return typed<bool>(e, attr); }
  std::optional<AxPoint> read_point(const AxElement& e, std::string_view attr) override {
    return typed<AxPoint>(e, attr);
  }
  std::optional<AxSize> read_size(const AxElement& e, std::string_view attr) override { return typed<AxSize>(e, attr); }

  std::optional<AxElement> read_element(const AxElement& e, std::string_view attr) override {
    auto v = read(e, attr);
    if (!v) return std::nullopt;
    if (auto* el = std::get_if<AxElement>(&*v)) return *el;
    return std::nullopt;
  }

  std::optional<std::vector<AxElement>> read_list(const AxElement& e, std::string_view attr) override {
    auto v = read(e, attr);
    if (!v) return std::nullopt;
    if (auto* l = std::get_if<std::vector<AxElement>>(&*v)) return *l;
    return std::nullopt;
  }

  AxStatus set_bool(const AxElement& e, std::string_view attr, bool value) override {
    std::unique_lock lk(mu_);
    SNode* n = mutable_node(e);
    if (!n || !alive(*n)) return AxStatus::InvalidUIElement;
    if (!has(n->settable, attr)) return AxStatus::AttributeUnsupported;
    n->attrs.set(attr, SValue(value));
    return AxStatus::Success;
  }

  void set_messaging_timeout(const AxElement& e, float seconds) override {
    if (const SNode* n = node(e)) n->messaging_timeout.store(seconds, std::memory_order_relaxed);
  }

  std::expected<std::int64_t, AxStatus> line_for_index(const AxElement& e, std::int64_t index) override {
    VISTREL_TRY(auto t, param(e, "AXLineForIndex"));
    const auto& starts = t->starts;
    if (index < 0) return std::unexpected(AxStatus::IllegalArgument);
    auto it = std::upper_bound(starts.begin(), starts.end(), index);
    return static_cast<std::int64_t>(it - starts.begin()) - 1;
  }

  std::expected<AxRect, AxStatus> bounds_for_range(const AxElement& e, std::int64_t start,
                                                   std::int64_t length) override {
    VISTREL_TRY(auto t, param(e, "AXBoundsForRange"));
    if (start < 0 || length <= 0) return std::unexpected(AxStatus::IllegalArgument);
    const auto& starts = t->starts;
    const auto line =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), start) - starts.begin()) - 1;
    if (line >= t->rects.size()) return std::unexpected(AxStatus::NoValue);
    return t->rects[line];
  }

  std::uint32_t window_id(const AxElement& e) override {
    std::lock_guard lk(mu_);
    const SNode* n = node(e);
    return n ? n->window_id : 0;
  }

  A11yResult<std::unique_ptr<AxObserver>> create_observer(std::int32_t pid, AxNotificationCallback cb) override {
    if (!app(pid)) {
      return std::unexpected(A11yError{A11yErrorKind::backend, fmt::format("pid {}", pid), "no such application"});
    }
    return std::make_unique<ScriptedObserver>(shared_from_this(), pid, std::move(cb));
  }

  // Observer support: the next notification event for `pid` at index >= from, due by `until`.
  std::optional<std::pair<std::size_t, runtime::Instant>> next_notification(std::int32_t pid, std::size_t from) {
    for (std::size_t i = from; i < f_.timeline.size(); ++i) {
      const auto& ev = f_.timeline[i];
      if (ev.notification && ev.pid == pid) return std::pair{i, at(ev.at_ms)};
    }
    return std::nullopt;
  }
  std::pair<AxElement, std::string> notification(std::size_t i) {
    const auto& ev = f_.timeline[i];
    AxElement el = application(ev.pid);
    if (ev.element) {
      if (auto it = f_.by_id.find(ev.element->id); it != f_.by_id.end()) el = handle(*it->second);
    }
    return {el, *ev.notification};
  }
  runtime::Clock& clock() { return *clock_; }

 private:
  runtime::Instant at(double ms) const {
    return t0_ + std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double, std::milli>(ms));
  }

  void apply_timeline() {
    std::lock_guard lk(mu_);
    apply_timeline_locked();
  }

  void apply_timeline_locked() {
    if (next_focus_ >= f_.timeline.size()) return;
    const auto now = clock_->now();
    while (next_focus_ < f_.timeline.size() && at(f_.timeline[next_focus_].at_ms) <= now) {
      const auto& ev = f_.timeline[next_focus_++];
      if (!ev.focus) continue;
      focused_ = *ev.focus;
      active_.clear();
      if (*ev.focus) active_.insert(**ev.focus);
    }
  }

  void set_owner(SNode& n) {
    n.owner = app(n.pid);
    n.plain = f_.latency_ms.empty() && n.latency_ms.empty() && n.fail.empty() && n.timeouts.empty() && n.cached.empty();
    for (auto& c : n.children) set_owner(*c);
  }

  const SApp* app(std::int32_t pid) const {
    for (const auto& a : f_.apps) {
      if (a.pid == pid) return &a;
    }
    return nullptr;
  }

  // SNode is final, so comparing the type is enough (and cheaper than a dynamic_cast).
  static const SNode* node(const AxElement& e) {
    const AxElementData* d = e.data();
    return d && typeid(*d) == typeid(SNode) ? static_cast<const SNode*>(d) : nullptr;
  }
  static SNode* mutable_node(const AxElement& e) { return const_cast<SNode*>(node(e)); }

  AxElement handle(const SNode& n) const { return handle(n, self_holder()); }
  // Handles share ownership with the fixture tree, which lives as long as the platform.
  static AxElement handle(const SNode& n, const std::shared_ptr<const void>& self) {
    return AxElement(std::shared_ptr<const AxElementData>(self, &n), n.pid);
  }
  std::shared_ptr<const void> self_holder() const { return std::shared_ptr<const void>(weak_from_this().lock()); }

  bool alive(const SNode& n) const {
    if (n.gone) return false;
    if (const SApp* a = n.owner; a && a->dies_at_ms && clock_->now() >= at(*a->dies_at_ms)) return false;
    return true;
  }

  std::chrono::nanoseconds timeout_of(const SNode& n) const {
    float s = n.messaging_timeout.load(std::memory_order_relaxed);
    if (s <= 0) {
      if (const SApp* a = n.owner) s = a->root->messaging_timeout.load(std::memory_order_relaxed);
    }
    if (s <= 0)
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double, std::milli>(f_.default_timeout_ms));
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
  }

  using ReadValue =
      std::variant<std::monostate, std::string, bool, double, AxPoint, AxSize, AxElement, std::vector<AxElement>>;

  // One attribute read: the value (if any) and what the call costs on the clock.
  std::optional<ReadValue> read(const AxElement& e, std::string_view attr) {
    std::chrono::nanoseconds cost{0};
    std::optional<ReadValue> out;
    {
      std::lock_guard lk(mu_);
      apply_timeline_locked();
      out = lookup(e, attr, cost);
    }
    if (cost > 0ns) sleep_on(*clock_, cost);
    return out;
  }

  // What the system-wide element answers itself; nothing for other attributes.
  std::optional<ReadValue> system_answer(std::string_view attr) const {
    if (attr != "AXFocusedApplication" || f_.system->attrs.contains(attr)) return std::nullopt;
    if (!focused_) return ReadValue(std::monostate{});
    const SApp* a = app(*focused_);
    if (!a) return ReadValue(std::monostate{});
    return ReadValue(AxElement(a->root, a->pid));
  }

  // The checks of every read before its value is looked up: false when it is absent. `cost` is
  // what the call takes on the clock (latency, or the time-out of a stopped app).
  bool admit(const SNode& n, std::string_view attr, std::chrono::nanoseconds& cost) const {
    if (n.plain && n.owner && !n.gone && !n.owner->stopped && !n.owner->dies_at_ms) return true;
    if (const SApp* a = n.owner) {
      if (a->stopped && !has(n.cached, attr)) {
        cost = timeout_of(n);
        return false;
      }
    }
    if (const double* l = find_ms(n.latency_ms, attr)) {
      cost += ms(*l);
    } else if (const double* g = find_ms(f_.latency_ms, attr)) {
      cost += ms(*g);
    }
    if (!alive(n) || has(n.fail, attr)) return false;
    if (has(n.timeouts, attr)) {
      cost += timeout_of(n);
      return false;
    }
    return true;
  }

  std::optional<ReadValue> lookup(const AxElement& e, std::string_view attr, std::chrono::nanoseconds& cost) {
    const SNode* n = node(e);
    if (!n) return std::nullopt;
    if (n == f_.system.get()) {
      if (auto v = system_answer(attr)) {
        if (std::holds_alternative<std::monostate>(*v)) return std::nullopt;
        return v;
      }
    }
    if (!admit(*n, attr, cost)) return std::nullopt;
    if (attr == "AXChildren" && !n->attrs.contains(attr)) {
      std::vector<AxElement> kids;
      kids.reserve(n->children.size());
      const auto self = self_holder();
      for (const auto& c : n->children) kids.push_back(handle(*c, self));
      return ReadValue(std::move(kids));
    }
    if (attr == "AXParent" && !n->attrs.contains(attr)) {
      if (!n->parent) return std::nullopt;
      return ReadValue(handle(*n->parent));
    }
    const SValue* v = n->attrs.find(attr);
    if (!v) return std::nullopt;
    return std::visit(
        [&](const auto& x) -> std::optional<ReadValue> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Ref>) {
            return ReadValue(handle(*f_.by_id.at(x.id)));
          } else if constexpr (std::is_same_v<T, std::vector<Ref>>) {
            std::vector<AxElement> list;
            list.reserve(x.size());
            for (const auto& r : x) list.push_back(handle(*f_.by_id.at(r.id)));
            return ReadValue(std::move(list));
          } else {
            return ReadValue(x);
          }
        },
        *v);
  }

  static std::chrono::nanoseconds ms(double v) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(v));
  }

  // A read of a plain value (string, bool, point, size), copied once from the fixture.
  template <class T>
  std::optional<T> typed(const AxElement& e, std::string_view attr) {
    std::chrono::nanoseconds cost{0};
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      apply_timeline_locked();
      const SNode* n = node(e);
      if (n && !(n == f_.system.get() && system_answer(attr)) && admit(*n, attr, cost)) {
        if (const SValue* v = n->attrs.find(attr)) {
          if (const T* t = std::get_if<T>(v)) out = *t;
        }
      }
    }
    if (cost > 0ns) sleep_on(*clock_, cost);
    return out;
  }

  std::expected<const LineTable*, AxStatus> param(const AxElement& e, std::string_view attr) {
    apply_timeline();
    std::chrono::nanoseconds cost{0};
    std::expected<const LineTable*, AxStatus> out = std::unexpected(AxStatus::Failure);
    {
      std::lock_guard lk(mu_);
      const SNode* n = node(e);
      if (!n) {
        out = std::unexpected(AxStatus::InvalidUIElement);
      } else if (const SApp* a = n->owner; a && a->stopped) {
        cost = timeout_of(*n);
        out = std::unexpected(AxStatus::CannotComplete);
      } else {
        if (const double* l = find_ms(n->latency_ms, attr)) cost = ms(*l);
        if (!alive(*n))
          out = std::unexpected(AxStatus::InvalidUIElement);
        else if (has(n->fail, attr))
          out = std::unexpected(AxStatus::Failure);
        else if (!n->lines)
          out = std::unexpected(AxStatus::ParameterizedAttributeUnsupported);
        else
          out = &*n->lines;
      }
    }
    if (cost > 0ns) sleep_on(*clock_, cost);
    return out;
  }

  void hit(const SNode& n, double x, double y, const SNode*& best) const {
    const SValue* p = n.attrs.find("AXPosition");
    const SValue* s = n.attrs.find("AXSize");
    if (p && s) {
      const auto* pt = std::get_if<AxPoint>(p);
      const auto* sz = std::get_if<AxSize>(s);
      if (pt && sz && x >= pt->x && y >= pt->y && x < pt->x + sz->width && y < pt->y + sz->height) best = &n;
    }
    for (const auto& c : n.children) hit(*c, x, y, best);
  }

  Fixture f_;
  std::shared_ptr<runtime::Clock> clock_;
  runtime::Instant t0_;
  std::mutex mu_;
  std::optional<std::int32_t> focused_;
  std::set<std::int32_t> active_;
  std::size_t next_focus_ = 0;
};

void ScriptedObserver::run_for(std::chrono::nanoseconds timeout) {
  auto& clock = platform_->clock();
  const auto end = clock.now() + timeout;
  while (auto next = platform_->next_notification(pid_, next_event_)) {
    if (next->second > end) break;
    if (next->second > clock.now()) sleep_on(clock, next->second - clock.now());
    next_event_ = next->first + 1;
    auto [el, name] = platform_->notification(next->first);
    if (wants(name) && cb_) cb_(el, name);
  }
  if (end > clock.now()) sleep_on(clock, end - clock.now());
}

}  // namespace

A11yResult<std::shared_ptr<AxPlatform>> make_scripted_platform_from_text(std::string_view text, std::string_view name,
                                                                         std::shared_ptr<runtime::Clock> clock) {
  if (!clock) clock = runtime::real_clock();
  Parser p(text);
  auto f = p.run();
  if (!f) {
    const auto& e = f.error();
    std::string msg = e.message;
    if (e.path.has_named_segment()) msg = fmt::format("{} (at {})", msg, e.path.to_string());
    return std::unexpected(A11yError{A11yErrorKind::fixture, std::string(name),
                                     fmt::format("line {}:{}: {}", e.position.line, e.position.column, msg)});
  }
  return std::shared_ptr<AxPlatform>(std::make_shared<ScriptedPlatform>(std::move(*f), std::move(clock)));
}

A11yResult<std::shared_ptr<AxPlatform>> make_scripted_platform(const std::string& path,
                                                               std::shared_ptr<runtime::Clock> clock) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(A11yError{A11yErrorKind::fixture, path, "cannot read the file"});
  std::ostringstream ss;
  ss << in.rdbuf();
  return make_scripted_platform_from_text(ss.str(), path, std::move(clock));
}

}  // namespace vistrel::a11y
