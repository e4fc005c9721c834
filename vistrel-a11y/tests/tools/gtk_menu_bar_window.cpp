// A GTK 3 window holding a menu bar ("File", "Mute") and nothing else, for the AT-SPI tests:
// zenity has no dialog with a menu bar. GTK is loaded at run time (the library zenity uses), so the
// build needs no GTK headers. Usage: gtk-menu-bar-window <title>. Exit 2 when GTK is missing.
#include <cstdio>

#include <dlfcn.h>

namespace {

template <typename F>
F sym(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: gtk-menu-bar-window <title>\n", stderr);
    return 64;
  }
  void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (gtk == nullptr) {
    std::fprintf(stderr, "gtk-menu-bar-window: %s\n", dlerror());
    return 2;
  }
  using Widget = void*;
  auto init_check = sym<int (*)(int*, char***)>(gtk, "gtk_init_check");
  auto window_new = sym<Widget (*)(int)>(gtk, "gtk_window_new");
  auto set_title = sym<void (*)(Widget, const char*)>(gtk, "gtk_window_set_title");
  auto set_size = sym<void (*)(Widget, int, int)>(gtk, "gtk_window_set_default_size");
  auto menu_bar_new = sym<Widget (*)()>(gtk, "gtk_menu_bar_new");
  auto item_new = sym<Widget (*)(const char*)>(gtk, "gtk_menu_item_new_with_label");
  auto shell_append = sym<void (*)(Widget, Widget)>(gtk, "gtk_menu_shell_append");
  auto container_add = sym<void (*)(Widget, Widget)>(gtk, "gtk_container_add");
  auto show_all = sym<void (*)(Widget)>(gtk, "gtk_widget_show_all");
  auto run = sym<void (*)()>(gtk, "gtk_main");
  if (!init_check || !window_new || !set_title || !set_size || !menu_bar_new || !item_new || !shell_append ||
      !container_add || !show_all || !run) {
    std::fputs("gtk-menu-bar-window: GTK 3 symbols missing\n", stderr);
    return 2;
  }
  if (init_check(&argc, &argv) == 0) {
    std::fputs("gtk-menu-bar-window: no display\n", stderr);
    return 2;
  }
  Widget window = window_new(0);  // GTK_WINDOW_TOPLEVEL
  set_title(window, argv[1]);
  set_size(window, 320, 120);
  Widget bar = menu_bar_new();
  shell_append(bar, item_new("File"));
  shell_append(bar, item_new("Mute"));
  container_add(window, bar);
  show_all(window);
  run();  // ends with the process (the test sends SIGTERM)
  return 0;
}
