// screen-probe: shows what the screen layer sees.
//   screen-probe [--show PNG [--hold]] [--screenshot OUT.png] [--ocr] [--windows]
// Prints the displays with their stable ids, takes a screenshot of the first one, and with
// --ocr prints the recognised words with their boxes. --show first opens a window with the PNG
// (X11 backend), so that the screenshot has something to read.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "vistrel/sck_capture/png.hpp"
#include "vistrel/screen/capture_screenshot_by_window.hpp"
#include "vistrel/screen/monitor.hpp"
#include "vistrel/screen/ocr.hpp"

using namespace vistrel;

namespace {

// A window at (0, 0) showing the image; kept open until the program ends.
struct ShownImage {
  xcb_connection_t* c = nullptr;
  ~ShownImage() {
    if (c) xcb_disconnect(c);
  }
  bool show(const sck_capture::RgbaFrame& img) {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return false;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(img.width, s->width_in_pixels));
    const auto h = static_cast<std::uint16_t>(std::min<std::uint32_t>(img.height, s->height_in_pixels));
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {s->white_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    const char title[] = "screen-probe";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1, title);
    xcb_map_window(c, win);
    xcb_flush(c);
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < deadline;) {
      xcb_generic_event_t* ev = xcb_poll_for_event(c);
      if (!ev) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      const bool exposed = (ev->response_type & 0x7f) == XCB_EXPOSE;
      std::free(ev);
      if (exposed) break;
    }
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    for (std::uint16_t y0 = 0; y0 < h; y0 += 32) {
      const std::uint16_t rows = std::min<std::uint16_t>(32, static_cast<std::uint16_t>(h - y0));
      std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(w) * rows * 4);
      for (std::uint16_t y = 0; y < rows; ++y) {
        for (std::uint16_t x = 0; x < w; ++x) {
          const auto* p = img.data.data() + (static_cast<std::size_t>(y0 + y) * img.width + x) * 4;
          auto* d = bgrx.data() + (static_cast<std::size_t>(y) * w + x) * 4;
          d[0] = p[2];
          d[1] = p[1];
          d[2] = p[0];
          d[3] = 0;
        }
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, w, rows, 0, static_cast<std::int16_t>(y0), 0, s->root_depth,
                    static_cast<std::uint32_t>(bgrx.size()), bgrx.data());
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Shows the displays, a screenshot and its OCR words as the screen layer sees them"};
  std::string show, out = "screen-probe.png";
  bool ocr = false, windows = false, hold = false;
  app.add_option("--show", show, "PNG to show in a window before capturing (X11)");
  app.add_option("--screenshot", out, "where to write the screenshot PNG");
  app.add_flag("--ocr", ocr, "recognise the screenshot's text and print the words");
  app.add_flag("--windows", windows, "print the on-screen windows, front to back");
  app.add_flag("--hold", hold, "keep the --show window open until the program is stopped");
  CLI11_PARSE(app, argc, argv);

  ShownImage shown;
  if (!show.empty()) {
    auto img = sck_capture::read_png_rgba(show);
    if (!img) {
      std::fprintf(stderr, "screen-probe: %s\n", img.error().c_str());
      return 1;
    }
    if (!shown.show(*img)) {
      std::fprintf(stderr, "screen-probe: cannot open the X display to show %s\n", show.c_str());
      return 1;
    }
  }

  fmt::print("backend: {}\n", sck_capture::platform()->backend_name());
  auto monitors = screen::list_monitors_detailed_blocking();
  if (!monitors) {
    fmt::print(stderr, "screen-probe: {}\n", monitors.error().to_string());
    return 1;
  }
  fmt::print("displays:\n");
  for (const auto& m : *monitors) {
    fmt::print("  id={} name=\"{}\" {}x{} at {},{}{} stable_id=\"{}\"\n", m.id(), m.name(), m.width(), m.height(),
               m.x(), m.y(), m.is_primary() ? " primary" : "", m.stable_id());
  }
  if (monitors->empty()) return 0;

  if (windows) {
    fmt::print("windows (front to back):\n");
    if (auto list = sck_capture::platform()->window_list()) {
      for (const auto& w : *list) {
        auto e = sck_capture::read_window_entry(w);
        if (!e) continue;
        fmt::print("  {} pid={} owner=\"{}\" title=\"{}\"\n", e->window_id,
                   sck_capture::dict_i64(w, sck_capture::kCGWindowOwnerPID).value_or(0), e->owner_name, e->window_name);
      }
    }
  }

  auto shot = screen::capture_image(monitors->front());
  if (!shot) {
    fmt::print(stderr, "screen-probe: {}\n", shot.error().message);
    return 1;
  }
  if (auto w = sck_capture::write_png_rgba(out, *shot); !w) {
    fmt::print(stderr, "screen-probe: {}\n", w.error());
    return 1;
  }
  fmt::print("screenshot: {} ({}x{})\n", out, shot->width, shot->height);

  if (ocr) {
    const std::vector<core::Language> langs{core::Language::English};
    const auto r = screen::recognize_text_vision(*shot, langs);
    auto words = screen::json_parse_ocr_word_list(r.words_json);
    fmt::print("ocr: {} line(s), confidence sum {:.3f}\n",
               r.text.empty() ? 0 : std::count(r.text.begin(), r.text.end(), '\n') + 1, r.confidence);
    if (words) {
      for (const auto& w : *words) {
        fmt::print("  {:<20} left={} top={} width={} height={} conf={}\n", w.at("text"), w.at("left"), w.at("top"),
                   w.at("width"), w.at("height"), w.at("conf"));
      }
    }
  }
  if (hold && !show.empty()) {
    std::fflush(stdout);
    for (;;) pause();  // the window lives until a signal ends the program
  }
  return 0;
}
