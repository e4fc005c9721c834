#pragma once
// A client of the test X server: windows with an owner, a pid and a title, drawn from
// RGBA images, raised and synced. Header-only, shared by the display suites.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::testing {

// Properties set before the window is mapped (a window manager reads the type then).
struct TestWindowExtra {
  const char* type = nullptr;            // e.g. "_NET_WM_WINDOW_TYPE_DOCK"
  std::optional<std::uint32_t> opacity;  // _NET_WM_WINDOW_OPACITY, 0xffffffff opaque
  std::vector<const char*> state;        // _NET_WM_STATE atoms
};

class TestDisplay {
 public:
  TestDisplay() {
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~TestDisplay() {
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* c() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }

  xcb_atom_t atom(const char* name) {
    auto* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }

  using Extra = TestWindowExtra;

  xcb_window_t create(int x, int y, int w, int h, std::uint32_t pid, const std::string& cls, const std::string& title,
                      const Extra& extra = {}) {
    const xcb_window_t win = xcb_generate_id(c_);
    const std::uint32_t values[] = {screen_->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    const std::string wm_class = cls + std::string(1, '\0') + cls + std::string(1, '\0');
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    if (extra.type) set_atoms(win, "_NET_WM_WINDOW_TYPE", {extra.type});
    if (extra.opacity) set_opacity(win, *extra.opacity);
    if (!extra.state.empty()) set_atoms(win, "_NET_WM_STATE", extra.state);
    xcb_map_window(c_, win);
    xcb_flush(c_);
    wait_for_expose(win);
    return win;
  }

  void set_atoms(xcb_window_t win, const char* property, const std::vector<const char*>& names) {
    std::vector<xcb_atom_t> atoms;
    for (const char* n : names) atoms.push_back(atom(n));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom(property), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    sync();
  }

  void set_opacity(xcb_window_t win, std::uint32_t opacity) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL, 32, 1,
                        &opacity);
    sync();
  }

  void set_title(xcb_window_t win, const std::string& title) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    sync();
  }

  void move_resize(xcb_window_t win, int x, int y, int w, int h) {
    const std::uint32_t v[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                               static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    xcb_configure_window(
        c_, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }

  void wait_for_expose(xcb_window_t win) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const bool hit =
            (ev->response_type & 0x7f) == XCB_EXPOSE && reinterpret_cast<xcb_expose_event_t*>(ev)->window == win;
        std::free(ev);
        if (hit) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Draws an RGBA image into the window, in strips that fit one request.
  void draw(xcb_window_t win, const sck_capture::RgbaFrame& img, int sx, int sy, int w, int h) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, win, 0, nullptr);
    const int strip = 40;
    for (int y0 = 0; y0 < h; y0 += strip) {
      const int rows = std::min(strip, h - y0);
      std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * rows * 4);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < w; ++x) {
          const auto* s = img.data.data() + ((static_cast<std::size_t>(sy + y0 + y) * img.width) + sx + x) * 4;
          auto* d = bgrx.data() + (static_cast<std::size_t>(y) * w + x) * 4;
          d[0] = s[2];
          d[1] = s[1];
          d[2] = s[0];
          d[3] = 0;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, screen_->root_depth,
                    static_cast<std::uint32_t>(bgrx.size()), bgrx.data());
    }
    xcb_free_gc(c_, gc);
    sync();
  }

  void fill(xcb_window_t win, std::uint32_t rgb, int w, int h) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, win, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, win, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
  }

  void raise(xcb_window_t win) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, win, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace vistrel::testing
