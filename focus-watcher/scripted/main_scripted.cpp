// The focus watcher over a fixture file (test build, not installed).
#include <fstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/focus_watcher/scripted.hpp"
#include "vistrel/focus_watcher/watcher.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    static constexpr char usage[] = "usage: focus-watcher-scripted <fixture.json>\n";
    (void)!::write(2, usage, sizeof usage - 1);
    return 2;
  }
  std::ifstream in(argv[1]);
  const auto fixture = nlohmann::json::parse(in, nullptr, false);
  if (fixture.is_discarded()) {
    static constexpr char bad[] = "focus-watcher-scripted: cannot read the fixture\n";
    (void)!::write(2, bad, sizeof bad - 1);
    return 2;
  }
  vistrel::focus_watcher::ScriptedFocusPlatform platform(fixture);
  return vistrel::focus_watcher::run_focus_watcher(platform, 0, 1, 2);
}
