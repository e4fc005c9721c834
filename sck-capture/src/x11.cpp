// The X11 backend: RandR monitors, EWMH windows and focus, MIT-SHM screenshots.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::sck_capture {
namespace {

constexpr std::string_view kLog = "sck_capture::capture";

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

struct IRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

IRect intersect(const IRect& a, const IRect& b) {
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// Parts of `rs` not covered by `cut`.
std::vector<IRect> subtract(const std::vector<IRect>& rs, const IRect& cut) {
  std::vector<IRect> out;
  for (const auto& r : rs) {
    const IRect i = intersect(r, cut);
    if (i.empty()) {
      out.push_back(r);
      continue;
    }
    if (r.y0 < i.y0) out.push_back({r.x0, r.y0, r.x1, i.y0});
    if (i.y1 < r.y1) out.push_back({r.x0, i.y1, r.x1, r.y1});
    if (r.x0 < i.x0) out.push_back({r.x0, i.y0, i.x0, i.y1});
    if (i.x1 < r.x1) out.push_back({i.x1, i.y0, r.x1, i.y1});
  }
  return out;
}

struct X11Monitor {
  std::uint32_t id = 0;
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
  bool operator==(const X11Monitor&) const = default;
};

struct X11Window {
  xcb_window_t id = 0;
  IRect rect;
  std::optional<std::int32_t> pid;
  std::optional<std::string> owner;
  std::optional<std::string> title;
  std::int64_t layer = 0;
  double alpha = 1.0;
};

std::optional<std::string> process_name(std::int32_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

// One X connection with its EWMH atoms.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, PlatformError> open(const std::optional<std::string>& name) {
    const char* env = std::getenv("DISPLAY");
    const std::string shown = name ? *name : (env ? env : "");
    int screen_nbr = 0;
    xcb_connection_t* c = xcb_connect(name ? name->c_str() : nullptr, &screen_nbr);
    if (!c || xcb_connection_has_error(c)) {
      if (c) xcb_disconnect(c);
      return std::unexpected(PlatformError{"", 0, fmt::format("cannot open X display \"{}\"", shown)});
    }
    auto conn = std::unique_ptr<Connection>(new Connection());
    conn->c_ = c;
    conn->screen_nbr_ = screen_nbr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_nbr && it.rem; ++i) xcb_screen_next(&it);
    conn->screen_ = it.data;
    xcb_intern_atom_cookie_t* ck = xcb_ewmh_init_atoms(c, &conn->ewmh_);
    conn->ewmh_ok_ = xcb_ewmh_init_atoms_replies(&conn->ewmh_, ck, nullptr) != 0;
    conn->intern_atoms();
    return conn;
  }
  ~Connection() {
    if (ewmh_ok_) xcb_ewmh_connection_wipe(&ewmh_);
    if (shm_addr_) shmdt(shm_addr_);
    if (c_) xcb_disconnect(c_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool broken() const { return xcb_connection_has_error(c_) != 0; }

  void intern_atoms() {
    const std::pair<const char*, xcb_atom_t*> names[] = {
        {"_NET_WM_PID", &atoms_.net_wm_pid},
        {"_NET_WM_NAME", &atoms_.net_wm_name},
        {"UTF8_STRING", &atoms_.utf8_string},
        {"_NET_WM_WINDOW_TYPE", &atoms_.net_wm_window_type},
        {"_NET_WM_WINDOW_OPACITY", &atoms_.net_wm_window_opacity},
        {"_NET_WM_STATE", &atoms_.net_wm_state},
        {"WM_STATE", &atoms_.wm_state},
        {"_GTK_APPLICATION_ID", &atoms_.gtk_application_id},
        {"_KDE_NET_WM_DESKTOP_FILE", &atoms_.kde_desktop_file},
    };
    std::vector<xcb_intern_atom_cookie_t> cks;
    for (const auto& [name, slot] : names) {
      cks.push_back(xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    }
    for (std::size_t i = 0; i < cks.size(); ++i) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c_, cks[i], nullptr));
      if (r) *names[i].second = r->atom;
    }
  }
  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  xcb_screen_t* screen() const { return screen_; }

  std::vector<X11Monitor> monitors() {
    std::vector<X11Monitor> out;
    const auto* ext = xcb_get_extension_data(c_, &xcb_randr_id);
    if (ext && ext->present) {
      Reply<xcb_randr_query_version_reply_t> ver(
          xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      if (ver && (ver->major_version > 1 || (ver->major_version == 1 && ver->minor_version >= 5))) {
        Reply<xcb_randr_get_monitors_reply_t> mons(
            xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root(), 1), nullptr));
        if (mons) {
          for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem;
               xcb_randr_monitor_info_next(&it)) {
            const auto* m = it.data;
            if (m->width == 0 || m->height == 0) continue;
            out.push_back({m->name, m->x, m->y, m->width, m->height, m->primary != 0});
          }
        }
      }
    }
    if (out.empty()) {
      out.push_back({root(), 0, 0, screen_->width_in_pixels, screen_->height_in_pixels, true});
    }
    if (std::none_of(out.begin(), out.end(), [](auto& m) { return m.primary; })) out.front().primary = true;
    return out;
  }

  // Top-level windows front to back: the EWMH stacking list, or the root's viewable children.
  std::vector<xcb_window_t> stacking_front_to_back() {
    std::vector<xcb_window_t> bottom_to_top;
    bool have_list = false;
    if (ewmh_ok_) {
      xcb_ewmh_get_windows_reply_t list;
      if (xcb_ewmh_get_client_list_stacking_reply(&ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, screen_nbr_), &list,
                                                  nullptr)) {
        bottom_to_top.assign(list.windows, list.windows + list.windows_len);
        have_list = list.windows_len > 0;
        xcb_ewmh_get_windows_reply_wipe(&list);
      }
    }
    if (!have_list) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root()), nullptr));
      if (tree) {
        const auto* kids = xcb_query_tree_children(tree.get());
        bottom_to_top.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
      }
    }
    std::vector<xcb_window_t> out(bottom_to_top.rbegin(), bottom_to_top.rend());
    return out;
  }

  // Top-level windows front to back, viewable ones only, desktop elements left out. Every
  // request of every window goes out before the first reply is read: one round trip in all.
  std::vector<X11Window> windows(bool with_names) {
    const auto ids = stacking_front_to_back();
    struct Pending {
      xcb_get_window_attributes_cookie_t attr;
      xcb_get_geometry_cookie_t geo;
      xcb_translate_coordinates_cookie_t tr;
      xcb_get_property_cookie_t pid, cls, net_name, wm_name, type, opacity;
    };
    std::vector<Pending> pending(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const xcb_window_t w = ids[i];
      auto& p = pending[i];
      p.attr = xcb_get_window_attributes(c_, w);
      p.geo = xcb_get_geometry(c_, w);
      p.tr = xcb_translate_coordinates(c_, w, root(), 0, 0);
      if (!with_names) continue;
      p.pid = get_property(w, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 1);
      p.cls = get_property(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 2048);
      p.net_name = get_property(w, atoms_.net_wm_name, atoms_.utf8_string, 16384);
      p.wm_name = get_property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 16384);
      p.type = get_property(w, atoms_.net_wm_window_type, XCB_ATOM_ATOM, 64);
      p.opacity = get_property(w, atoms_.net_wm_window_opacity, XCB_ATOM_CARDINAL, 1);
    }
    std::vector<X11Window> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto& p = pending[i];
      Reply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(c_, p.attr, nullptr));
      Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c_, p.geo, nullptr));
      Reply<xcb_translate_coordinates_reply_t> tr(xcb_translate_coordinates_reply(c_, p.tr, nullptr));
      Props props;
      if (with_names) props = read_props(p.pid, p.cls, p.net_name, p.wm_name, p.type, p.opacity);
      if (!attr || !geo || !tr) continue;
      if (attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY) continue;
      X11Window win;
      win.id = ids[i];
      win.rect = {tr->dst_x, tr->dst_y, tr->dst_x + geo->width, tr->dst_y + geo->height};
      if (with_names) {
        win.pid = props.pid;
        win.owner = props.class_name;
        if (!win.owner && win.pid) win.owner = process_name(*win.pid);
        win.title = props.net_name ? props.net_name : props.wm_name;
        win.layer = props.layer;
        win.alpha = props.alpha;
      }
      if (win.layer < -1000) continue;  // desktop elements are left out
      out.push_back(std::move(win));
    }
    return out;
  }

  // One window's own properties; nothing when the window is gone.
  std::optional<WindowProperties> properties(xcb_window_t w) {
    auto attr_ck = xcb_get_window_attributes(c_, w);
    auto pid_ck = get_property(w, atoms_.net_wm_pid, XCB_ATOM_CARDINAL, 1);
    auto net_ck = get_property(w, atoms_.net_wm_name, atoms_.utf8_string, 16384);
    auto wm_ck = get_property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 16384);
    auto gtk_ck = get_property(w, atoms_.gtk_application_id, XCB_GET_PROPERTY_TYPE_ANY, 1024);
    auto kde_ck = get_property(w, atoms_.kde_desktop_file, XCB_GET_PROPERTY_TYPE_ANY, 1024);
    auto state_ck = get_property(w, atoms_.net_wm_state, XCB_ATOM_ATOM, 64);
    auto wms_ck = get_property(w, atoms_.wm_state, atoms_.wm_state, 2);
    Reply<xcb_get_window_attributes_reply_t> attr(xcb_get_window_attributes_reply(c_, attr_ck, nullptr));
    auto pid = reply_of(pid_ck);
    auto net = reply_of(net_ck);
    auto wm = reply_of(wm_ck);
    auto gtk = reply_of(gtk_ck);
    auto kde = reply_of(kde_ck);
    auto state = reply_of(state_ck);
    auto wms = reply_of(wms_ck);
    if (!attr) return std::nullopt;
    WindowProperties out;
    out.pid = pid_from(pid.get());
    out.title = text_of(net.get(), atoms_.utf8_string);
    if (!out.title) out.title = text_of(wm.get(), XCB_ATOM_NONE);
    out.bundle_id = text_of(gtk.get(), XCB_ATOM_NONE);
    if (!out.bundle_id || out.bundle_id->empty()) out.bundle_id = text_of(kde.get(), XCB_ATOM_NONE);
    if (out.bundle_id && out.bundle_id->empty()) out.bundle_id.reset();
    for (xcb_atom_t a : atoms_in(state.get())) {
      if (a == ewmh_._NET_WM_STATE_FULLSCREEN) out.fullscreen = true;
      if (a == ewmh_._NET_WM_STATE_HIDDEN) out.hidden = true;
    }
    if (wms && wms->format == 32 && xcb_get_property_value_length(wms.get()) >= 4) {
      const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(wms.get()));
      out.iconic = v[0] == XCB_ICCCM_WM_STATE_ICONIC;
    }
    return out;
  }

  // Bounds in root coordinates, computed as windows() does; nothing when the window is gone.
  std::optional<IRect> bounds(xcb_window_t w) {
    auto geo_ck = xcb_get_geometry(c_, w);
    auto tr_ck = xcb_translate_coordinates(c_, w, root(), 0, 0);
    Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c_, geo_ck, nullptr));
    Reply<xcb_translate_coordinates_reply_t> tr(xcb_translate_coordinates_reply(c_, tr_ck, nullptr));
    if (!geo || !tr) return std::nullopt;
    return IRect{tr->dst_x, tr->dst_y, tr->dst_x + geo->width, tr->dst_y + geo->height};
  }

  // A window manager that announces itself (EWMH's supporting-WM check).
  bool has_window_manager() {
    if (!ewmh_ok_) return false;
    xcb_window_t wm = XCB_NONE;
    return xcb_ewmh_get_supporting_wm_check_reply(&ewmh_, xcb_ewmh_get_supporting_wm_check(&ewmh_, root()), &wm,
                                                  nullptr) &&
           wm != XCB_NONE;
  }

  // Asks the window manager to activate `w` (source 2, a pager-like tool); without one, raises
  // the window and gives it the input focus.
  void activate(xcb_window_t w) {
    if (has_window_manager()) {
      xcb_ewmh_request_change_active_window(&ewmh_, screen_nbr_, w, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                            XCB_NONE);
    } else {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // round trip: sent
  }

  struct Atoms {
    xcb_atom_t net_wm_pid = XCB_ATOM_NONE, net_wm_name = XCB_ATOM_NONE, utf8_string = XCB_ATOM_NONE,
               net_wm_window_type = XCB_ATOM_NONE, net_wm_window_opacity = XCB_ATOM_NONE, net_wm_state = XCB_ATOM_NONE,
               wm_state = XCB_ATOM_NONE, gtk_application_id = XCB_ATOM_NONE, kde_desktop_file = XCB_ATOM_NONE;
  };
  const Atoms& atoms() const { return atoms_; }

  std::optional<std::int32_t> pid_of(xcb_window_t w) {
    if (!ewmh_ok_) return std::nullopt;
    std::uint32_t pid = 0;
    if (xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, w), &pid, nullptr) && pid > 0 &&
        pid <= INT32_MAX) {
      return static_cast<std::int32_t>(pid);
    }
    return std::nullopt;
  }

  // The application's one name: WM_CLASS's class, else the process name of _NET_WM_PID.
  std::optional<std::string> app_name(xcb_window_t w, std::optional<std::int32_t> pid) {
    xcb_icccm_get_wm_class_reply_t cls;
    if (xcb_icccm_get_wm_class_reply(c_, xcb_icccm_get_wm_class(c_, w), &cls, nullptr)) {
      std::string name = cls.class_name ? cls.class_name : "";
      if (name.empty() && cls.instance_name) name = cls.instance_name;
      xcb_icccm_get_wm_class_reply_wipe(&cls);
      if (!name.empty()) return name;
    }
    if (pid) return process_name(*pid);
    return std::nullopt;
  }

  std::optional<std::string> title_of(xcb_window_t w) {
    if (ewmh_ok_) {
      xcb_ewmh_get_utf8_strings_reply_t name;
      if (xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, w), &name, nullptr)) {
        std::string s(name.strings, name.strings_len);
        xcb_ewmh_get_utf8_strings_reply_wipe(&name);
        return s;
      }
    }
    xcb_icccm_get_text_property_reply_t prop;
    if (xcb_icccm_get_wm_name_reply(c_, xcb_icccm_get_wm_name(c_, w), &prop, nullptr)) {
      std::string s(prop.name, prop.name_len);
      xcb_icccm_get_text_property_reply_wipe(&prop);
      return s;
    }
    return std::nullopt;
  }

  // The top-level window holding `w` (the child of the root on its ancestor chain).
  xcb_window_t top_level(xcb_window_t w) {
    for (int depth = 0; depth < 64 && w != XCB_NONE && w != root(); ++depth) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr));
      if (!tree) return XCB_NONE;
      if (tree->parent == root() || tree->parent == XCB_NONE) return w;
      w = tree->parent;
    }
    return w;
  }

  xcb_window_t focused() {
    if (ewmh_ok_) {
      xcb_window_t active = XCB_NONE;
      if (xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, screen_nbr_), &active, nullptr) &&
          active != XCB_NONE) {
        return active;
      }
    }
    Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    if (!f || f->focus == XCB_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT || f->focus == root()) return XCB_NONE;
    return f->focus;
  }

  // The root's pixels of `r` as BGRX rows (bytes per row = width * 4); nothing on failure.
  std::expected<std::vector<std::uint8_t>, std::string> grab(const IRect& r) {
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    if (w <= 0 || h <= 0) return std::unexpected(std::string("empty capture area"));
    const xcb_format_t* fmt = nullptr;
    for (auto it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c_)); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == screen_->root_depth) fmt = it.data;
    }
    if (!fmt || fmt->bits_per_pixel != 32) {
      return std::unexpected(fmt::format("unsupported root depth {}", screen_->root_depth));
    }
    const std::size_t size = static_cast<std::size_t>(w) * h * 4;
    if (try_shm(size)) {
      Reply<xcb_shm_get_image_reply_t> rep(xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, root(), static_cast<std::int16_t>(r.x0), static_cast<std::int16_t>(r.y0),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
          nullptr));
      if (rep) {
        const auto* p = static_cast<const std::uint8_t*>(shm_addr_);
        return std::vector<std::uint8_t>(p, p + size);
      }
      shm_failed_ = true;
      log::debug(kLog, "MIT-SHM GetImage failed; using plain GetImage");
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_image_reply_t> rep(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(), static_cast<std::int16_t>(r.x0),
                                          static_cast<std::int16_t>(r.y0), static_cast<std::uint16_t>(w),
                                          static_cast<std::uint16_t>(h), ~0u),
                            &err));
    if (!rep) {
      const int code = err ? err->error_code : 0;
      std::free(err);
      return std::unexpected(fmt::format("GetImage failed (X error {})", code));
    }
    const auto* data = xcb_get_image_data(rep.get());
    const auto len = static_cast<std::size_t>(xcb_get_image_data_length(rep.get()));
    if (len < size) return std::unexpected(std::string("GetImage returned a short image"));
    return std::vector<std::uint8_t>(data, data + size);
  }

 private:
  Connection() = default;

  struct Props {
    std::optional<std::int32_t> pid;
    std::optional<std::string> class_name, net_name, wm_name;
    std::int64_t layer = 0;
    double alpha = 1.0;
  };
  using PropReply = Reply<xcb_get_property_reply_t>;

  xcb_get_property_cookie_t get_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t words) {
    return xcb_get_property(c_, 0, w, prop, type, 0, words);
  }
  PropReply reply_of(xcb_get_property_cookie_t ck) { return PropReply(xcb_get_property_reply(c_, ck, nullptr)); }

  static std::optional<std::int32_t> pid_from(const xcb_get_property_reply_t* r) {
    if (!r || r->type != XCB_ATOM_CARDINAL || r->format != 32 || xcb_get_property_value_length(r) < 4) {
      return std::nullopt;
    }
    const std::uint32_t pid = *static_cast<const std::uint32_t*>(xcb_get_property_value(r));
    if (pid == 0 || pid > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(pid);
  }
  // An 8-bit text property; `type` NONE accepts any type. Absent when the property is.
  static std::optional<std::string> text_of(const xcb_get_property_reply_t* r, xcb_atom_t type) {
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    if (type != XCB_ATOM_NONE && r->type != type) return std::nullopt;
    const auto* v = static_cast<const char*>(xcb_get_property_value(r));
    return std::string(v, static_cast<std::size_t>(xcb_get_property_value_length(r)));
  }
  static std::vector<xcb_atom_t> atoms_in(const xcb_get_property_reply_t* r) {
    if (!r || r->type != XCB_ATOM_ATOM || r->format != 32) return {};
    const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
    return std::vector<xcb_atom_t>(v, v + xcb_get_property_value_length(r) / 4);
  }

  // The window list's layer of a window type: non-zero for the types that float above
  // ordinary windows (the list's own numbers for them).
  std::int64_t layer_of(const std::vector<xcb_atom_t>& types) const {
    std::int64_t layer = 0;
    for (xcb_atom_t t : types) {
      if (!ewmh_ok_) break;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_DESKTOP) return -2147483623;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_DOCK) layer = 20;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_MENU) layer = 24;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_NOTIFICATION) layer = 25;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_DROPDOWN_MENU || t == ewmh_._NET_WM_WINDOW_TYPE_POPUP_MENU) layer = 101;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_SPLASH) layer = 102;
      if (t == ewmh_._NET_WM_WINDOW_TYPE_TOOLTIP) layer = 103;
    }
    return layer;
  }

  Props read_props(xcb_get_property_cookie_t pid, xcb_get_property_cookie_t cls, xcb_get_property_cookie_t net_name,
                   xcb_get_property_cookie_t wm_name, xcb_get_property_cookie_t type,
                   xcb_get_property_cookie_t opacity) {
    Props p;
    auto pid_r = reply_of(pid);
    auto cls_r = reply_of(cls);
    auto net_r = reply_of(net_name);
    auto wm_r = reply_of(wm_name);
    auto type_r = reply_of(type);
    auto op_r = reply_of(opacity);
    p.pid = pid_from(pid_r.get());
    if (auto raw = text_of(cls_r.get(), XCB_ATOM_STRING)) {
      // "instance\0class\0": the class, else the instance.
      const std::string instance = raw->substr(0, raw->find('\0'));
      std::string cls_name;
      if (const auto nul = raw->find('\0'); nul != std::string::npos) {
        cls_name = raw->substr(nul + 1);
        cls_name = cls_name.substr(0, cls_name.find('\0'));
      }
      if (!cls_name.empty()) {
        p.class_name = cls_name;
      } else if (!instance.empty()) {
        p.class_name = instance;
      }
    }
    p.net_name = text_of(net_r.get(), atoms_.utf8_string);
    p.wm_name = text_of(wm_r.get(), XCB_ATOM_NONE);
    p.layer = layer_of(atoms_in(type_r.get()));
    if (op_r && op_r->type == XCB_ATOM_CARDINAL && op_r->format == 32 &&
        xcb_get_property_value_length(op_r.get()) >= 4) {
      p.alpha = *static_cast<const std::uint32_t*>(xcb_get_property_value(op_r.get())) / 4294967295.0;
    }
    return p;
  }

  Atoms atoms_;

  bool try_shm(std::size_t size) {
    if (shm_failed_) return false;
    if (shm_addr_ && shm_size_ >= size) return true;
    const auto* ext = xcb_get_extension_data(c_, &xcb_shm_id);
    if (!ext || !ext->present) {
      shm_failed_ = true;
      return false;
    }
    if (shm_addr_) {
      xcb_shm_detach(c_, shm_seg_);
      shmdt(shm_addr_);
      shm_addr_ = nullptr;
    }
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
      shm_failed_ = true;
      return false;
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      shm_failed_ = true;
      return false;
    }
    shm_seg_ = xcb_generate_id(c_);
    xcb_generic_error_t* err =
        xcb_request_check(c_, xcb_shm_attach_checked(c_, shm_seg_, static_cast<std::uint32_t>(id), 0));
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
    if (err) {
      std::free(err);
      shmdt(addr);
      shm_failed_ = true;
      return false;
    }
    shm_addr_ = addr;
    shm_size_ = size;
    return true;
  }

  xcb_connection_t* c_ = nullptr;
  int screen_nbr_ = 0;
  xcb_screen_t* screen_ = nullptr;
  xcb_ewmh_connection_t ewmh_{};
  bool ewmh_ok_ = false;
  void* shm_addr_ = nullptr;
  std::size_t shm_size_ = 0;
  xcb_shm_seg_t shm_seg_ = 0;
  bool shm_failed_ = false;
};

// Nearest-neighbour resize of BGRA rows.
std::vector<std::uint8_t> resize_bgra(const std::vector<std::uint8_t>& src, int sw, int sh, std::uint32_t dw,
                                      std::uint32_t dh) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(dw) * dh * 4);
  std::vector<int> xs(dw);
  for (std::uint32_t x = 0; x < dw; ++x) xs[x] = static_cast<int>((static_cast<std::uint64_t>(x) * sw + sw / 2) / dw);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const int sy = std::min(sh - 1, static_cast<int>((static_cast<std::uint64_t>(y) * sh + sh / 2) / dh));
    const auto* row = src.data() + static_cast<std::size_t>(sy) * sw * 4;
    auto* dst = out.data() + static_cast<std::size_t>(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) std::memcpy(dst + x * 4, row + std::min(xs[x], sw - 1) * 4, 4);
  }
  return out;
}

class X11Platform;

class X11Stream final : public PlatformStream {
 public:
  X11Stream(X11Platform* owner, ScDisplay display, std::vector<std::uint32_t> excluded, CaptureConfig config,
            FrameCallback cb);
  ~X11Stream() override { (void)stop(); }
  std::expected<void, PlatformError> stop() override {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    cb_ = nullptr;
    return {};
  }

 private:
  void run();
  X11Platform* owner_;
  ScDisplay display_;
  std::vector<std::uint32_t> excluded_;
  CaptureConfig config_;
  FrameCallback cb_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

class X11Platform final : public ScreenPlatform, public std::enable_shared_from_this<X11Platform> {
 public:
  explicit X11Platform(std::optional<std::string> name) : name_(std::move(name)) {}
  ~X11Platform() override { stop_events(); }

  std::string backend_name() const override { return "x11"; }

  std::expected<ContentPtr, PlatformError> get_shareable_content() override {
    std::lock_guard lk(mu_);
    VISTREL_TRY(auto c, conn());
    auto content = std::make_shared<ShareableContent>();
    for (const auto& m : c->monitors()) {
      ScDisplay d;
      d.display_id = m.id;
      d.frame = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                 static_cast<double>(m.height)};
      d.width = m.width;
      d.height = m.height;
      content->displays.push_back(d);
    }
    for (const auto& w : c->windows(false)) content->window_ids.push_back(w.id);
    return content;
  }

  std::uint32_t online_display_count() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    return c ? static_cast<std::uint32_t>((*c)->monitors().size()) : 0;
  }

  DisplayState display_state(std::uint32_t id) override {
    std::lock_guard lk(mu_);
    DisplayState s;
    auto c = conn();
    if (!c) return s;
    for (const auto& m : (*c)->monitors()) {
      if (m.id != id) continue;
      s.pixels_wide = m.width;
      s.pixels_high = m.height;
      s.bounds = {static_cast<double>(m.x), static_cast<double>(m.y), static_cast<double>(m.width),
                  static_cast<double>(m.height)};
      s.is_main = m.primary;
    }
    return s;
  }

  std::expected<Sample, PlatformError> capture_screenshot(const ShareableContent&, const ScDisplay& display,
                                                          const std::vector<std::uint32_t>& excluded,
                                                          const CaptureConfig& config) override {
    return shoot(display, excluded, config);
  }

  std::expected<Sample, PlatformError> shoot(const ScDisplay& display, const std::vector<std::uint32_t>& excluded,
                                             const CaptureConfig& config) {
    std::lock_guard lk(mu_);
    VISTREL_TRY(auto c, conn());
    const IRect area{static_cast<int>(display.frame.x), static_cast<int>(display.frame.y),
                     static_cast<int>(display.frame.x + display.width),
                     static_cast<int>(display.frame.y + display.height)};
    auto pixels = c->grab(area);
    if (!pixels) return std::unexpected(PlatformError{"x11", 1, pixels.error()});
    const int w = area.x1 - area.x0, h = area.y1 - area.y0;
    for (std::size_t i = 3; i < pixels->size(); i += 4) (*pixels)[i] = 255;
    if (!excluded.empty()) blackout(*c, *pixels, area, excluded);
    std::uint32_t dw = config.width ? config.width : static_cast<std::uint32_t>(w);
    std::uint32_t dh = config.height ? config.height : static_cast<std::uint32_t>(h);
    std::vector<std::uint8_t> out;
    if (dw == static_cast<std::uint32_t>(w) && dh == static_cast<std::uint32_t>(h)) {
      out = std::move(*pixels);
    } else {
      out = resize_bgra(*pixels, w, h, dw, dh);
    }
    return Sample{std::make_unique<MemoryPixelBuffer>(dw, dh, static_cast<std::size_t>(dw) * 4, std::move(out))};
  }

  std::expected<std::unique_ptr<PlatformStream>, PlatformError> start_stream(const ShareableContent&,
                                                                             const ScDisplay& display,
                                                                             const std::vector<std::uint32_t>& excluded,
                                                                             const CaptureConfig& config,
                                                                             FrameCallback on_frame) override {
    {
      std::lock_guard lk(mu_);
      VISTREL_TRY_VOID(conn());
    }
    return std::make_unique<X11Stream>(this, display, excluded, config, std::move(on_frame));
  }

  std::optional<std::string> product_version_output() override { return std::nullopt; }
  std::optional<bool> capture_kit_override() const override { return true; }

  std::expected<std::vector<std::uint32_t>, std::string> active_display_list() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::unexpected(c.error().message);
    std::vector<std::uint32_t> ids;
    for (const auto& m : (*c)->monitors()) ids.push_back(m.id);
    return ids;
  }

  std::expected<FallbackImage, std::string> window_list_image(const Rect& b) override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::unexpected(c.error().message);
    const IRect area{static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.x + b.width),
                     static_cast<int>(b.y + b.height)};
    VISTREL_TRY(auto px, (*c)->grab(area));
    FallbackImage img;
    img.width = static_cast<std::uint32_t>(area.x1 - area.x0);
    img.height = static_cast<std::uint32_t>(area.y1 - area.y0);
    img.bytes_per_row = static_cast<std::size_t>(img.width) * 4;
    img.bgra = std::move(px);
    for (std::size_t i = 3; i < img.bgra.size(); i += 4) img.bgra[i] = 255;
    return img;
  }

  std::optional<std::vector<WindowDict>> window_list() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::nullopt;
    std::vector<WindowDict> out;
    for (const auto& w : (*c)->windows(true)) {
      WindowDict d;
      d[std::string(kCGWindowNumber)] = DictValue{static_cast<std::int64_t>(w.id)};
      d[std::string(kCGWindowLayer)] = DictValue{w.layer};
      d[std::string(kCGWindowAlpha)] = DictValue{w.alpha};
      d[std::string(kCGWindowIsOnscreen)] = DictValue{true};
      if (w.pid) d[std::string(kCGWindowOwnerPID)] = DictValue{static_cast<std::int64_t>(*w.pid)};
      if (w.owner) d[std::string(kCGWindowOwnerName)] = DictValue{*w.owner};
      if (w.title) d[std::string(kCGWindowName)] = DictValue{*w.title};
      auto bounds = std::make_shared<Dict>();
      (*bounds)["X"] = DictValue{static_cast<double>(w.rect.x0)};
      (*bounds)["Y"] = DictValue{static_cast<double>(w.rect.y0)};
      (*bounds)["Width"] = DictValue{static_cast<double>(w.rect.x1 - w.rect.x0)};
      (*bounds)["Height"] = DictValue{static_cast<double>(w.rect.y1 - w.rect.y0)};
      d[std::string(kCGWindowBounds)] = DictValue{std::shared_ptr<const Dict>(std::move(bounds))};
      out.push_back(std::move(d));
    }
    return out;
  }

  std::optional<FocusedWindow> focused_window() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::nullopt;
    xcb_window_t f = (*c)->focused();
    if (f == XCB_NONE) return std::nullopt;
    auto pid = (*c)->pid_of(f);
    xcb_window_t top = f;
    if (!pid) {
      top = (*c)->top_level(f);
      if (top != XCB_NONE) pid = (*c)->pid_of(top);
    }
    if (!pid) return std::nullopt;
    FocusedWindow out;
    out.pid = *pid;
    out.title = (*c)->title_of(f);
    if (!out.title && top != f && top != XCB_NONE) out.title = (*c)->title_of(top);
    return out;
  }

  std::vector<RunningApplication> running_applications() override {
    std::lock_guard lk(mu_);
    std::vector<RunningApplication> out;
    auto c = conn();
    if (!c) return out;
    std::optional<std::int32_t> active;
    if (auto f = (*c)->focused(); f != XCB_NONE) {
      active = (*c)->pid_of(f);
      if (!active) {
        if (auto top = (*c)->top_level(f); top != XCB_NONE) active = (*c)->pid_of(top);
      }
    }
    std::set<std::int32_t> seen;
    for (const auto& w : (*c)->windows(true)) {
      if (!w.pid || !seen.insert(*w.pid).second) continue;
      RunningApplication a;
      a.pid = *w.pid;
      a.name = w.owner;
      if (auto props = (*c)->properties(w.id)) a.bundle_identifier = props->bundle_id;
      a.active = active && *active == *w.pid;
      out.push_back(std::move(a));
    }
    return out;
  }

  std::optional<RunningApplication> running_application(std::int32_t pid) override {
    for (auto& a : running_applications()) {
      if (a.pid == pid) return a;
    }
    // A process without a window still has a name.
    if (auto name = process_name(pid)) {
      RunningApplication a;
      a.pid = pid;
      a.name = std::move(name);
      return a;
    }
    return std::nullopt;
  }

  bool preflight_capture_access() override {
    std::lock_guard lk(mu_);
    return conn().has_value();
  }

  std::optional<Point> cursor_position() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::nullopt;
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply((*c)->c(), xcb_query_pointer((*c)->c(), (*c)->root()), nullptr));
    if (!p) return std::nullopt;
    return Point{static_cast<double>(p->root_x), static_cast<double>(p->root_y)};
  }

  Subscription on_workspace_event(WorkspaceCallback cb) override {
    std::lock_guard lk(cb_mu_);
    const int id = next_cb_++;
    ws_cbs_[id] = std::move(cb);
    ensure_events();
    return Subscription([weak = weak_from_this(), id] {
      if (auto self = weak.lock()) {
        std::lock_guard lk2(self->cb_mu_);
        self->ws_cbs_.erase(id);
      }
    });
  }

  Subscription on_display_reconfiguration(ReconfigurationCallback cb) override {
    std::lock_guard lk(cb_mu_);
    const int id = next_cb_++;
    rc_cbs_[id] = std::move(cb);
    ensure_events();
    return Subscription([weak = weak_from_this(), id] {
      if (auto self = weak.lock()) {
        std::lock_guard lk2(self->cb_mu_);
        self->rc_cbs_.erase(id);
      }
    });
  }

  std::expected<void, PlatformError> check_connection() override {
    std::lock_guard lk(mu_);
    VISTREL_TRY_VOID(conn());
    return {};
  }

  bool request_capture_access() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    return c && (*c)->grab({0, 0, 1, 1}).has_value();
  }

  std::optional<std::uint32_t> active_window() override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::nullopt;
    const xcb_window_t f = (*c)->focused();
    if (f == XCB_NONE) return std::nullopt;
    return f;
  }

  std::optional<WindowProperties> window_properties(std::uint32_t id) override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::nullopt;
    return (*c)->properties(id);
  }

  std::optional<Rect> window_bounds(std::uint32_t id) override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return std::nullopt;
    const auto r = (*c)->bounds(id);
    if (!r) return std::nullopt;
    return Rect{static_cast<double>(r->x0), static_cast<double>(r->y0), static_cast<double>(r->x1 - r->x0),
                static_cast<double>(r->y1 - r->y0)};
  }

  bool activate_application(std::int32_t pid) override {
    std::lock_guard lk(mu_);
    auto c = conn();
    if (!c) return false;
    for (const auto& w : (*c)->windows(true)) {
      if (w.pid == pid) {
        (*c)->activate(w.id);
        return true;
      }
    }
    return false;
  }

  // The selection is made on the notification connection and checked before this returns, so
  // every change after it is reported; a window that is gone gives an empty subscription.
  Subscription watch_window(std::uint32_t id, WindowEventCallback cb) override {
    std::lock_guard lk(cb_mu_);
    ensure_events();
    if (!events_conn_) return {};
    xcb_connection_t* c = events_conn_->c();
    if (win_refs_[id]++ == 0) {
      const std::uint32_t on = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      if (xcb_generic_error_t* err =
              xcb_request_check(c, xcb_change_window_attributes_checked(c, id, XCB_CW_EVENT_MASK, &on))) {
        std::free(err);
        win_refs_.erase(id);
        return {};
      }
    }
    const int key = next_cb_++;
    win_cbs_[key] = {id, std::move(cb)};
    return Subscription([weak = weak_from_this(), key, id] {
      if (auto self = weak.lock()) {
        std::lock_guard lk2(self->cb_mu_);
        self->win_cbs_.erase(key);
        if (--self->win_refs_[id] == 0) {
          self->win_refs_.erase(id);
          const std::uint32_t off = 0;
          xcb_connection_t* conn = self->events_conn_->c();
          xcb_change_window_attributes(conn, id, XCB_CW_EVENT_MASK, &off);
          xcb_flush(conn);
        }
      }
    });
  }

 private:
  // Caller holds mu_. Reconnects after the server went away.
  std::expected<Connection*, PlatformError> conn() {
    if (conn_ && conn_->broken()) conn_.reset();
    if (!conn_) {
      VISTREL_TRY(auto c, Connection::open(name_));
      conn_ = std::move(c);
    }
    return conn_.get();
  }

  // X11 cannot leave windows out: paint the visible part of each excluded window black.
  static void blackout(Connection& c, std::vector<std::uint8_t>& px, const IRect& area,
                       const std::vector<std::uint32_t>& excluded) {
    const auto wins = c.windows(false);
    const int w = area.x1 - area.x0;
    for (std::size_t i = 0; i < wins.size(); ++i) {
      if (std::find(excluded.begin(), excluded.end(), wins[i].id) == excluded.end()) continue;
      std::vector<IRect> visible{intersect(wins[i].rect, area)};
      for (std::size_t j = 0; j < i && !visible.empty(); ++j) visible = subtract(visible, wins[j].rect);
      for (const auto& r : visible) {
        if (r.empty()) continue;
        for (int y = r.y0; y < r.y1; ++y) {
          auto* row = px.data() + (static_cast<std::size_t>(y - area.y0) * w + (r.x0 - area.x0)) * 4;
          for (int x = r.x0; x < r.x1; ++x, row += 4) {
            row[0] = row[1] = row[2] = 0;
            row[3] = 255;
          }
        }
      }
    }
  }

  // The notification thread: its own connection, woken through an eventfd to stop. Caller
  // holds cb_mu_.
  void ensure_events() {
    if (events_.joinable()) return;
    auto opened = Connection::open(name_);
    if (!opened) {
      log::warn(kLog, "window-server notifications unavailable: {}", opened.error().message);
      return;
    }
    events_conn_ = std::move(*opened);
    // Read before the first subscriber returns, so a change right after it is seen as one.
    layout_ = events_conn_->monitors();
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    events_ = std::thread([this] { event_loop(); });
  }

  void dispatch_window(const WindowEvent& e) {
    std::vector<WindowEventCallback> cbs;
    {
      std::lock_guard lk(cb_mu_);
      for (const auto& [key, entry] : win_cbs_) {
        if (entry.first == e.window) cbs.push_back(entry.second);
      }
    }
    for (auto& cb : cbs) cb(e);
  }

  void stop_events() {
    if (!events_.joinable()) return;
    stop_.store(true);
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    events_.join();
    close(wake_fd_);
  }

  void event_loop() {
    auto& c = *events_conn_;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c.c(), c.root(), XCB_CW_EVENT_MASK, &mask);
    const auto* randr = xcb_get_extension_data(c.c(), &xcb_randr_id);
    if (randr && randr->present) {
      xcb_randr_select_input(c.c(), c.root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    auto atom = [&](const char* name) {
      Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
          c.c(), xcb_intern_atom(c.c(), 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
      return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    };
    const xcb_atom_t active_atom = atom("_NET_ACTIVE_WINDOW");
    const xcb_atom_t desktop_atom = atom("_NET_CURRENT_DESKTOP");
    const auto& atoms = c.atoms();
    xcb_flush(c.c());
    // RandR's SetMonitor and DeleteMonitor change the monitor list without any event: the list
    // is compared about once a second too, while someone follows reconfigurations.
    auto watched_layout = [&] {
      std::lock_guard lk(cb_mu_);
      return !rc_cbs_.empty();
    };
    auto layout_checked = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      pollfd fds[2] = {{xcb_get_file_descriptor(c.c()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_fd_, &n, sizeof n);
      }
      if (stop_.load() || c.broken()) break;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c.c())) {
        const std::uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_CONFIGURE_NOTIFY) {
          const auto* cn = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
          if (cn->window != c.root()) dispatch_window({WindowEvent::Kind::Configured, cn->window});
        } else if (type == XCB_UNMAP_NOTIFY) {
          const auto* un = reinterpret_cast<xcb_unmap_notify_event_t*>(ev);
          if (un->event == un->window) dispatch_window({WindowEvent::Kind::Unmapped, un->window});
        } else if (type == XCB_DESTROY_NOTIFY) {
          const auto* dn = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
          if (dn->event == dn->window) dispatch_window({WindowEvent::Kind::Destroyed, dn->window});
        } else if (type == XCB_PROPERTY_NOTIFY &&
                   reinterpret_cast<xcb_property_notify_event_t*>(ev)->window != c.root()) {
          const auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          if (pn->atom == atoms.net_wm_name || pn->atom == XCB_ATOM_WM_NAME) {
            dispatch_window({WindowEvent::Kind::TitleChanged, pn->window});
          } else if (pn->atom == atoms.net_wm_state || pn->atom == atoms.wm_state) {
            dispatch_window({WindowEvent::Kind::StateChanged, pn->window});
          }
        } else if (type == XCB_PROPERTY_NOTIFY) {
          const auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          if (pn->atom == active_atom) {
            WorkspaceEvent we;
            we.kind = WorkspaceEvent::Kind::ApplicationActivated;
            if (auto f = c.focused(); f != XCB_NONE) we.pid = c.pid_of(f).value_or(0);
            dispatch(we);
          } else if (pn->atom == desktop_atom) {
            dispatch(WorkspaceEvent{WorkspaceEvent::Kind::ActiveSpaceChanged, 0});
          }
        } else if (randr && randr->present &&
                   (type == randr->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                    type == randr->first_event + XCB_RANDR_NOTIFY)) {
          dispatch_reconfiguration();  // the change has happened: the end of a reconfiguration
          layout_ = c.monitors();      // reported: the comparison below stays quiet
        }
        std::free(ev);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - layout_checked >= std::chrono::seconds(1) && watched_layout()) {
        layout_checked = now;
        auto current = c.monitors();
        if (current != layout_) {
          layout_ = std::move(current);
          dispatch_reconfiguration();
        }
      }
    }
  }

  // Completed changes only: X11 reports no begin.
  void dispatch_reconfiguration() {
    std::map<int, ReconfigurationCallback> cbs;
    {
      std::lock_guard lk(cb_mu_);
      cbs = rc_cbs_;
    }
    for (auto& [id, cb] : cbs) cb(0, 0);
  }

  void dispatch(const WorkspaceEvent& e) {
    std::map<int, WorkspaceCallback> cbs;
    {
      std::lock_guard lk(cb_mu_);
      cbs = ws_cbs_;
    }
    for (auto& [id, cb] : cbs) cb(e);
  }

  std::optional<std::string> name_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;

  std::mutex cb_mu_;
  std::map<int, WorkspaceCallback> ws_cbs_;
  std::map<int, ReconfigurationCallback> rc_cbs_;
  std::vector<X11Monitor> layout_;  // the event thread's after it starts
  std::map<int, std::pair<std::uint32_t, WindowEventCallback>> win_cbs_;
  std::map<std::uint32_t, int> win_refs_;  // watched windows: how many watches each
  std::unique_ptr<Connection> events_conn_;
  int next_cb_ = 0;
  std::thread events_;
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
};

X11Stream::X11Stream(X11Platform* owner, ScDisplay display, std::vector<std::uint32_t> excluded, CaptureConfig config,
                     FrameCallback cb)
    : owner_(owner), display_(display), excluded_(std::move(excluded)), config_(config), cb_(std::move(cb)) {
  thread_ = std::thread([this] { run(); });
}

void X11Stream::run() {
  const auto interval = std::chrono::microseconds(1'000'000 / std::max(config_.frames_per_second, 1u));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, next, [&] { return stopped_; })) return;
    }
    next += interval;
    auto s = owner_->shoot(display_, excluded_, config_);
    if (s) {
      cb_(std::move(*s));
    } else {
      log::debug(kLog, "stream frame capture failed: {}", s.error().message);
    }
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // fell behind: skip rather than burst
  }
}

}  // namespace

std::shared_ptr<ScreenPlatform> make_x11_platform(std::optional<std::string> display_name) {
  return std::make_shared<X11Platform>(std::move(display_name));
}

}  // namespace vistrel::sck_capture
