// power-profiles-daemon's active profile, read over the system bus with sd-bus.
#include <systemd/sd-bus.h>

#include "vistrel/engine/power/power_source.hpp"

namespace vistrel::engine::power {

namespace {

struct Bus {
  sd_bus* bus = nullptr;
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

std::optional<std::string> read_profile(sd_bus* bus, const char* service, const char* path, const char* iface) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  char* value = nullptr;
  const int r = sd_bus_get_property_string(bus, service, path, iface, "ActiveProfile", &error, &value);
  sd_bus_error_free(&error);
  if (r < 0 || !value) return std::nullopt;
  std::string out(value);
  free(value);  // NOLINT: sd-bus hands out malloc'd text
  return out;
}

}  // namespace

std::optional<std::string> query_power_profiles_daemon() {
  Bus b;
  if (sd_bus_open_system(&b.bus) < 0) return std::nullopt;
  // A daemon that hangs must not hold the sampler for sd-bus's default 25 s.
  (void)sd_bus_set_method_call_timeout(b.bus, 1'000'000);
  if (auto p = read_profile(b.bus, "org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles",
                            "org.freedesktop.UPower.PowerProfiles"))
    return p;
  // The name older daemons (Debian 12's 0.12) own.
  return read_profile(b.bus, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles", "net.hadess.PowerProfiles");
}

}  // namespace vistrel::engine::power
