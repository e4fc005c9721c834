// focus-watcher: reports the focused window, its moves and the cover of a watched window as
// JSON lines on standard output, and obeys commands on standard input. No arguments.
#include "vistrel/focus_watcher/watcher.hpp"
#include "vistrel/focus_watcher/x11.hpp"

int main() {
  // libxcb itself reads DISPLAY and XAUTHORITY; the program reads nothing else.
  auto platform = vistrel::focus_watcher::make_x11_focus_platform(vistrel::sck_capture::make_x11_platform());
  return vistrel::focus_watcher::run_focus_watcher(*platform, 0, 1, 2);
}
