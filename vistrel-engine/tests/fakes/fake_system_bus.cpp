// fake-system-bus: logind and power-profiles-daemon as the engine sees them on the system bus,
// for tests on a private bus (DBUS_SYSTEM_BUS_ADDRESS, scripts/with-xvfb.sh --system-bus).
//   fake-system-bus serve [--locked] [--profile NAME]   own the names and answer until killed
//   fake-system-bus lock|unlock                          LockedHint with its PropertiesChanged
//   fake-system-bus lock-quiet|unlock-quiet              LockedHint without a signal
//   fake-system-bus sleep|wake                           PrepareForSleep(true|false)
//   fake-system-bus profile NAME                         ActiveProfile
//   fake-system-bus session yes|no                       whether the process has a session
//   fake-system-bus inhibitors                           prints the "sleep" delay locks held
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/self";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProfiles = "net.hadess.PowerProfiles";
constexpr const char* kProfilesPath = "/net/hadess/PowerProfiles";
constexpr const char* kControl = "org.vistrel.FakeSystemBus";
constexpr const char* kControlPath = "/org/vistrel/FakeSystemBus";

struct State {
  sd_bus* bus = nullptr;
  int locked = 0;
  bool session = true;
  std::string profile = "balanced";
  std::vector<int> inhibitors;  // read ends; a hang-up means the holder let go
};
State g;

int held_inhibitors() {
  std::vector<int> kept;
  for (int fd : g.inhibitors) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
      ::close(fd);
      continue;
    }
    kept.push_back(fd);
  }
  g.inhibitors = kept;
  return static_cast<int>(kept.size());
}

int get_session(sd_bus_message* m, void*, sd_bus_error* err) {
  if (!g.session) return sd_bus_error_set(err, "org.freedesktop.login1.NoSessionForPID", "no session");
  (void)m;
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}

int inhibit(sd_bus_message* m, void*, sd_bus_error* err) {
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0)
    return sd_bus_error_set(err, SD_BUS_ERROR_INVALID_ARGS, "ssss");
  int fds[2];
  if (::pipe(fds) != 0) return sd_bus_error_set_errno(err, errno);
  const int r = sd_bus_reply_method_return(m, "h", fds[1]);
  ::close(fds[1]);
  g.inhibitors.push_back(fds[0]);
  return r;
}

int locked_hint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", g.locked);
}

int active_profile(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", g.profile.c_str());
}

int set_locked(sd_bus_message* m, void*, sd_bus_error*) {
  int locked = 0, signal = 0;
  if (sd_bus_message_read(m, "bb", &locked, &signal) < 0) return -EINVAL;
  g.locked = locked;
  if (signal) sd_bus_emit_properties_changed(g.bus, kSessionPath, kSession, "LockedHint", nullptr);
  return sd_bus_reply_method_return(m, "");
}

int prepare(sd_bus_message* m, void*, sd_bus_error*) {
  int start = 0;
  if (sd_bus_message_read(m, "b", &start) < 0) return -EINVAL;
  sd_bus_emit_signal(g.bus, kManagerPath, kManager, "PrepareForSleep", "b", start);
  return sd_bus_reply_method_return(m, "");
}

int set_profile(sd_bus_message* m, void*, sd_bus_error*) {
  const char* p = nullptr;
  if (sd_bus_message_read(m, "s", &p) < 0 || !p) return -EINVAL;
  g.profile = p;
  return sd_bus_reply_method_return(m, "");
}

int set_session(sd_bus_message* m, void*, sd_bus_error*) {
  int known = 0;
  if (sd_bus_message_read(m, "b", &known) < 0) return -EINVAL;
  g.session = known;
  return sd_bus_reply_method_return(m, "");
}

int inhibitors(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(held_inhibitors()));
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSession", "s", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("LockedHint", "b", locked_hint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kProfilesVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveProfile", "s", active_profile, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE), SD_BUS_VTABLE_END};
const sd_bus_vtable kControlVtable[] = {SD_BUS_VTABLE_START(0),
                                        SD_BUS_METHOD("SetLocked", "bb", "", set_locked, SD_BUS_VTABLE_UNPRIVILEGED),
                                        SD_BUS_METHOD("PrepareForSleep", "b", "", prepare, SD_BUS_VTABLE_UNPRIVILEGED),
                                        SD_BUS_METHOD("SetProfile", "s", "", set_profile, SD_BUS_VTABLE_UNPRIVILEGED),
                                        SD_BUS_METHOD("SetSession", "b", "", set_session, SD_BUS_VTABLE_UNPRIVILEGED),
                                        SD_BUS_METHOD("Inhibitors", "", "u", inhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
                                        SD_BUS_VTABLE_END};

int fail(const char* what, int r) {
  std::fprintf(stderr, "fake-system-bus: %s: %s\n", what, std::strerror(-r));
  return 1;
}

int serve(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--locked") g.locked = 1;
    if (a == "--profile" && i + 1 < argc) g.profile = argv[++i];
  }
  int r = sd_bus_open_system(&g.bus);
  if (r < 0) return fail("system bus", r);
  if ((r = sd_bus_add_object_vtable(g.bus, nullptr, kManagerPath, kManager, kManagerVtable, nullptr)) < 0 ||
      (r = sd_bus_add_object_vtable(g.bus, nullptr, kSessionPath, kSession, kSessionVtable, nullptr)) < 0 ||
      (r = sd_bus_add_object_vtable(g.bus, nullptr, kProfilesPath, kProfiles, kProfilesVtable, nullptr)) < 0 ||
      (r = sd_bus_add_object_vtable(g.bus, nullptr, kControlPath, kControl, kControlVtable, nullptr)) < 0)
    return fail("objects", r);
  for (const char* name : {kLogin, kProfiles, kControl})
    if ((r = sd_bus_request_name(g.bus, name, 0)) < 0) return fail(name, r);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(g.bus, nullptr);
    if (r < 0) return fail("process", r);
    if (r > 0) continue;
    if ((r = sd_bus_wait(g.bus, UINT64_MAX)) < 0 && r != -EINTR) return fail("wait", r);
  }
}

int call(std::string_view cmd, const char* arg) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("system bus", r);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (cmd == "lock" || cmd == "unlock" || cmd == "lock-quiet" || cmd == "unlock-quiet") {
    const int locked = cmd.starts_with("lock") ? 1 : 0;
    const int signal = cmd.ends_with("-quiet") ? 0 : 1;
    r = sd_bus_call_method(bus, kControl, kControlPath, kControl, "SetLocked", &err, &reply, "bb", locked, signal);
  } else if (cmd == "sleep" || cmd == "wake") {
    r = sd_bus_call_method(bus, kControl, kControlPath, kControl, "PrepareForSleep", &err, &reply, "b",
                           cmd == "sleep" ? 1 : 0);
  } else if (cmd == "profile" && arg) {
    r = sd_bus_call_method(bus, kControl, kControlPath, kControl, "SetProfile", &err, &reply, "s", arg);
  } else if (cmd == "session" && arg) {
    r = sd_bus_call_method(bus, kControl, kControlPath, kControl, "SetSession", &err, &reply, "b",
                           std::string_view(arg) == "yes" ? 1 : 0);
  } else if (cmd == "inhibitors") {
    r = sd_bus_call_method(bus, kControl, kControlPath, kControl, "Inhibitors", &err, &reply, "");
    std::uint32_t n = 0;
    if (r >= 0 && sd_bus_message_read(reply, "u", &n) >= 0) std::printf("%u\n", n);
  } else {
    std::fprintf(stderr, "fake-system-bus: unknown command '%.*s'\n", static_cast<int>(cmd.size()), cmd.data());
    sd_bus_flush_close_unref(bus);
    return 2;
  }
  if (r < 0) std::fprintf(stderr, "fake-system-bus: %s\n", err.message ? err.message : std::strerror(-r));
  sd_bus_error_free(&err);
  if (reply) sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: fake-system-bus serve|lock|unlock|lock-quiet|unlock-quiet|sleep|wake|profile NAME|"
                 "session yes|no|inhibitors\n");
    return 2;
  }
  const std::string_view cmd = argv[1];
  if (cmd == "serve") return serve(argc, argv);
  return call(cmd, argc > 2 ? argv[2] : nullptr);
}
