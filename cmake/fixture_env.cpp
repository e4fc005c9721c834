// Linked into test suites that use the xvfb / pulse CTest fixtures (cmake/Fixtures.cmake):
// before main(), loads the KEY=VALUE files the running fixtures wrote into the environment.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct LoadFixtureEnv {
  LoadFixtureEnv() {
    namespace fs = std::filesystem;
    const char* over = std::getenv("VISTREL_FIXTURE_DIR");
    const fs::path dir = over && *over ? over : VISTREL_FIXTURE_DIR;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() != ".env") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == 0 || eq == std::string::npos || line[0] == '#') continue;
        ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
      }
    }
  }
};

const LoadFixtureEnv load_fixture_env;

}  // namespace
