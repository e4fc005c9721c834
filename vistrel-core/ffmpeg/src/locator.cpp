#include "vistrel/core/ffmpeg/locator.hpp"

#include <cstdlib>
#include <mutex>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::core::ffmpeg {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "vistrel_core::ffmpeg";

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> home_dir(const LocatorEnv& env) {
  if (env.home) return env.home;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

std::mutex g_mutex;
bool g_searched = false;
std::optional<fs::path> g_path;
}  // namespace

LocatorEnv LocatorEnv::current() {
  LocatorEnv env;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.executable = exe;
  if (const char* p = std::getenv("PATH")) env.path_var = p;
  if (const char* h = std::getenv("HOME")) env.home = h;
  auto cwd = fs::current_path(ec);
  if (!ec) env.cwd = cwd;
  return env;
}

std::optional<fs::path> find_in_path(std::string_view name, const LocatorEnv& env) {
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (p.is_relative() && env.cwd) p = *env.cwd / p;
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  if (!env.path_var) return std::nullopt;
  std::string_view rest = *env.path_var;
  while (true) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      std::string dir(entry);
      if (dir.starts_with("~")) {
        if (auto h = home_dir(env)) dir = *h + dir.substr(1);
      }
      fs::path cand = fs::path(dir) / name;
      if (is_executable_file(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool has_matching_ffprobe(const fs::path& ffmpeg, const LocatorEnv& env) {
  if (path_exists(ffmpeg.parent_path() / "ffprobe")) return true;
  return find_in_path("ffprobe", env).has_value();
}

std::optional<fs::path> find_ffmpeg_path(const LocatorEnv& env) {
  log::debug(kTarget, "Starting search for ffmpeg executable");
  std::optional<fs::path> exe_dir;
  if (env.executable && env.executable->has_parent_path()) exe_dir = env.executable->parent_path();
  if (exe_dir) {
    if (auto p = *exe_dir / "ffmpeg"; path_exists(p)) {
      log::debug(kTarget, "Found bundled ffmpeg next to executable: {}", p.string());
      return p;
    }
    if (auto p = *exe_dir / "../Resources" / "ffmpeg"; path_exists(p)) {
      log::debug(kTarget, "Found bundled ffmpeg in Resources: {}", p.string());
      return p;
    }
  }
  if (auto p = find_in_path("ffmpeg", env)) {
    if (has_matching_ffprobe(*p, env)) {
      log::debug(kTarget, "Found ffmpeg+ffprobe pair via PATH: {}", p->string());
      return p;
    }
    log::debug(kTarget, "ffmpeg in PATH at {}, has no matching ffprobe — falling through", p->string());
  }
  log::debug(kTarget, "ffmpeg not found in PATH");
  if (env.home) {
    fs::path dir = fs::path(*env.home) / ".local" / "bin";
    log::debug(kTarget, "Checking $HOME/.local/bin: {}", dir.string());
    if (auto p = dir / "ffmpeg"; path_exists(p)) {
      if (has_matching_ffprobe(p, env)) {
        log::debug(kTarget, "Found ffmpeg+ffprobe pair in $HOME/.local/bin: {}", p.string());
        return p;
      }
      log::debug(kTarget, "ffmpeg in ~/.local/bin at {}, has no matching ffprobe — falling through", p.string());
    }
    log::debug(kTarget, "ffmpeg not found in $HOME/.local/bin");
  }
  if (env.cwd) {
    log::debug(kTarget, "Current working directory: {}", env.cwd->string());
    if (auto p = *env.cwd / "ffmpeg"; path_exists(p)) {
      log::debug(kTarget, "Found ffmpeg in current working directory: {}", p.string());
      return p;
    }
    log::debug(kTarget, "ffmpeg not found in current working directory");
  }
  if (exe_dir) {
    log::debug(kTarget, "Executable folder: {}", exe_dir->string());
    if (auto p = *exe_dir / "ffmpeg"; path_exists(p)) {
      log::debug(kTarget, "Found ffmpeg in executable folder: {}", p.string());
      return p;
    }
    log::debug(kTarget, "ffmpeg not found in executable folder");
    auto res = *exe_dir / "../Resources";
    log::debug(kTarget, "Resources folder: {}", res.string());
    if (auto p = res / "ffmpeg"; path_exists(p)) {
      log::debug(kTarget, "Found ffmpeg in Resources folder: {}", p.string());
      return p;
    }
    log::debug(kTarget, "ffmpeg not found in Resources folder");
  }
  // No download or installation here: only the final look-up of a standard search.
  if (auto p = find_in_path("ffmpeg", env)) {
    log::debug(kTarget, "found ffmpeg after installation: {}", p->string());
    return p;
  }
  if (exe_dir) {
    if (auto p = *exe_dir / "ffmpeg"; path_exists(p)) {
      log::debug(kTarget, "found ffmpeg in directory: {}", p.string());
      return p;
    }
  }
  // Nothing is downloaded: the user installs the system's package.
  log::error(kTarget, "ffmpeg not found: apt-get install ffmpeg");
  return std::nullopt;
}

std::optional<fs::path> ffmpeg_path_cached() {
  std::lock_guard lk(g_mutex);
  if (!g_searched) {
    g_path = find_ffmpeg_path(LocatorEnv::current());
    g_searched = true;
  }
  return g_path;
}

void set_ffmpeg_path_cached(std::optional<fs::path> path) {
  std::lock_guard lk(g_mutex);
  g_path = std::move(path);
  g_searched = true;
}

}  // namespace vistrel::core::ffmpeg
