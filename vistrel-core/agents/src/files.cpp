#include "vistrel/agents/files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::agents {

namespace assets {
std::string_view web_search_ts();
std::string_view mcp_bridge_ts();
std::string_view vistrel_permissions_ts();
std::string_view context_pruning_ts();
std::string_view orphan_guard_ts();
std::string_view sub_agent_ts();
std::string_view vistrel_cli_SKILL_md();
std::string_view vistrel_api_SKILL_md();
std::string_view cloud_media_analysis_md();
std::string_view bash_env_sh();
}  // namespace assets

std::string_view web_search_extension_text() { return assets::web_search_ts(); }
std::string_view mcp_bridge_extension_text() { return assets::mcp_bridge_ts(); }
std::string_view permissions_extension_text() { return assets::vistrel_permissions_ts(); }
std::string_view context_pruning_extension_text() { return assets::context_pruning_ts(); }
std::string_view orphan_guard_extension_text() { return assets::orphan_guard_ts(); }
std::string_view sub_agent_extension_text() { return assets::sub_agent_ts(); }
std::string cli_skill_text() {
  std::string text(assets::vistrel_cli_SKILL_md());
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string engine = ec ? std::string("vistrel-engine") : self.string();
  constexpr std::string_view slot = "{{VISTREL_ENGINE}}";
  for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + engine.size())) {
    text.replace(at, slot.size(), engine);
  }
  return text;
}
std::string_view bash_prelude_text() { return assets::bash_env_sh(); }

namespace {

constexpr std::string_view kTarget = "vistrel_core::agents::files";
constexpr std::string_view kDeprecatedSkills[] = {"vistrel-analytics",    "vistrel-connections",  "vistrel-elements",
                                                  "vistrel-media",        "vistrel-pipe-creator", "vistrel-pipes",
                                                  "vistrel-retranscribe", "vistrel-search",       "vistrel-qa"};

using core::UniqueFd;

AgentError errno_error(std::string context, int err) {
  return {AgentErrorKind::io, std::move(context), std::strerror(err)};
}

// `root`, then each part beneath it opened without following a link (a link fails with ELOOP
// or ENOTDIR), created when missing and `create` is set.
std::expected<UniqueFd, AgentError> open_dirs(const std::filesystem::path& root,
                                              std::initializer_list<std::string_view> parts, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
  }
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error("opening " + root.string(), errno));
  std::filesystem::path at = root;
  for (auto part : parts) {
    at /= part;
    const std::string name(part);
    int next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), name.c_str(), 0755) < 0 && errno != EEXIST) {
        return std::unexpected(errno_error("creating " + at.string(), errno));
      }
      next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::unexpected(errno_error("opening " + at.string(), errno));
    fd.reset(next);
  }
  return fd;
}

bool exists_at(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_dir_at(int dir, std::string_view name) {
  struct stat st {};
  return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A temp file beside the target, then one rename: the name never points outside `dir`.
std::expected<void, AgentError> write_at(int dir, std::string_view name, std::string_view bytes,
                                         const std::filesystem::path& shown, mode_t mode = 0644) {
  static std::atomic<unsigned> counter{0};
  const std::string tmp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter++);
  UniqueFd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno_error("writing " + shown.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return std::unexpected(errno_error("writing " + shown.string(), err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd.get(), mode);
  fd.reset();
  if (::renameat(dir, tmp.c_str(), dir, std::string(name).c_str()) < 0) {
    const int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(errno_error("writing " + shown.string(), err));
  }
  return {};
}

// Removes `name` in `dir` with everything beneath it; links are removed, never followed.
std::expected<void, AgentError> remove_tree_at(int dir, std::string_view name) {
  const std::string n(name);
  if (::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return std::unexpected(errno_error("removing " + n, errno));
  const int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return std::unexpected(errno_error("removing " + n, errno));
  DIR* d = ::fdopendir(sub);
  if (!d) {
    const int err = errno;
    ::close(sub);
    return std::unexpected(errno_error("removing " + n, err));
  }
  std::vector<std::string> entries;
  while (auto* e = ::readdir(d)) {
    const std::string_view en(e->d_name);
    if (en != "." && en != "..") entries.emplace_back(en);
  }
  std::expected<void, AgentError> result;
  for (const auto& e : entries) {
    if (auto r = remove_tree_at(::dirfd(d), e); !r) {
      result = r;
      break;
    }
  }
  ::closedir(d);
  if (!result) return result;
  if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) < 0) return std::unexpected(errno_error("removing " + n, errno));
  return {};
}

std::expected<void, AgentError> write_extension(const std::filesystem::path& workdir, std::string_view file,
                                                std::string_view text) {
  auto dir = open_dirs(workdir, {".pi", "extensions"}, true);
  if (!dir) return std::unexpected(dir.error());
  return write_at(dir->get(), file, text, workdir / ".pi" / "extensions" / file);
}

// Removes one extension file; true when there was one.
std::expected<bool, AgentError> remove_extension(const std::filesystem::path& workdir, std::string_view file) {
  auto dir = open_dirs(workdir, {".pi", "extensions"}, false);
  if (!dir) return false;  // no folder, no file
  if (!exists_at(dir->get(), file)) return false;
  if (::unlinkat(dir->get(), std::string(file).c_str(), 0) < 0) {
    return std::unexpected(errno_error("removing " + (workdir / ".pi" / "extensions" / file).string(), errno));
  }
  return true;
}

std::expected<void, AgentError> install_builtin_skills(const std::filesystem::path& workdir) {
  const std::string api = api_skill_text();
  const std::string cli = cli_skill_text();
  const std::pair<std::string_view, std::string_view> skills[] = {{"vistrel-api", api}, {"vistrel-cli", cli}};
  for (const auto& [name, text] : skills) {
    auto dir = open_dirs(workdir, {".pi", "skills", name}, true);
    if (!dir) return std::unexpected(dir.error());
    const auto shown = workdir / ".pi" / "skills" / name / "SKILL.md";
    if (auto r = write_at(dir->get(), "SKILL.md", text, shown); !r) return r;
    log::debug(kTarget, "{} skill installed at {}", name, shown.string());
  }
  return {};
}

// Copies the folder `from` into a new entry `name` of `dir`; links and devices are skipped.
std::expected<void, AgentError> copy_into(const std::filesystem::path& from, int dir, std::string_view name) {
  const std::string n(name);
  if (::mkdirat(dir, n.c_str(), 0755) < 0 && errno != EEXIST)
    return std::unexpected(errno_error("creating " + n, errno));
  UniqueFd target(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) return std::unexpected(errno_error("opening " + n, errno));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    const auto entry = it->path().filename().string();
    if (std::filesystem::is_directory(st)) {
      if (auto r = copy_into(it->path(), target.get(), entry); !r) return r;
    } else if (std::filesystem::is_regular_file(st)) {
      auto bytes = core::read_whole_file(it->path());
      if (bytes.error)
        return std::unexpected(AgentError{AgentErrorKind::io, "reading " + it->path().string(), bytes.error.message()});
      if (auto r = write_at(target.get(), entry, bytes.bytes, it->path()); !r) return r;
    }
  }
  if (ec) return std::unexpected(AgentError{AgentErrorKind::io, "listing " + from.string(), ec.message()});
  return {};
}

}  // namespace

std::string api_skill_text() {
  std::string text(assets::vistrel_api_SKILL_md());
  if (const auto home = core::home_dir()) {
    std::error_code ec;
    if (std::filesystem::exists(*home / ".vistrel" / "cloud_media_analysis.disabled", ec)) return text;
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  text += "\n\n";
  std::string section(assets::cloud_media_analysis_md());
  while (!section.empty() && section.back() == '\n') section.pop_back();
  text += section;
  text += '\n';
  return text;
}

std::expected<void, AgentError> write_web_search_extension(const std::filesystem::path& workdir,
                                                           std::string_view provider) {
  if (provider == "pi" || provider == "vistrel" || provider == "vistrel-cloud") {
    if (auto r = write_extension(workdir, "web-search.ts", web_search_extension_text()); !r) return r;
    log::debug(kTarget, "web-search extension installed at {}", (workdir / ".pi/extensions/web-search.ts").string());
    return {};
  }
  auto removed = remove_extension(workdir, "web-search.ts");
  if (!removed) return std::unexpected(removed.error());
  if (*removed) log::info(kTarget, "web-search extension removed (provider {} is not vistrel-cloud)", provider);
  return {};
}

std::expected<void, AgentError> write_mcp_bridge_extension(const std::filesystem::path& workdir) {
  if (auto r = write_extension(workdir, "mcp-bridge.ts", mcp_bridge_extension_text()); !r) return r;
  log::debug(kTarget, "mcp-bridge extension installed at {}", (workdir / ".pi/extensions/mcp-bridge.ts").string());
  return {};
}

std::expected<void, AgentError> write_permissions_extension(const std::filesystem::path& workdir, bool restricted) {
  if (restricted) {
    if (auto r = write_extension(workdir, "vistrel-permissions.ts", permissions_extension_text()); !r) return r;
    log::debug(kTarget, "vistrel-permissions extension installed at {}",
               (workdir / ".pi/extensions/vistrel-permissions.ts").string());
    return {};
  }
  auto removed = remove_extension(workdir, "vistrel-permissions.ts");
  if (!removed) return std::unexpected(removed.error());
  if (*removed) log::info(kTarget, "vistrel-permissions extension removed (no restrictions configured)");
  return {};
}

std::expected<void, AgentError> write_context_pruning_extension(const std::filesystem::path& workdir) {
  if (auto r = write_extension(workdir, "context-pruning.ts", context_pruning_extension_text()); !r) return r;
  log::debug(kTarget, "context-pruning extension installed at {}",
             (workdir / ".pi/extensions/context-pruning.ts").string());
  return {};
}

std::expected<void, AgentError> write_orphan_guard_extension(const std::filesystem::path& workdir) {
  if (auto r = write_extension(workdir, "orphan-guard.ts", orphan_guard_extension_text()); !r) return r;
  log::debug(kTarget, "orphan-guard extension installed at {}", (workdir / ".pi/extensions/orphan-guard.ts").string());
  return {};
}

std::expected<void, AgentError> write_sub_agent_extension(const std::filesystem::path& workdir, bool enabled) {
  if (enabled) {
    if (auto r = write_extension(workdir, "sub-agent.ts", sub_agent_extension_text()); !r) return r;
    log::info(kTarget, "sub-agent extension installed at {}", (workdir / ".pi/extensions/sub-agent.ts").string());
    return {};
  }
  auto removed = remove_extension(workdir, "sub-agent.ts");
  if (!removed) return std::unexpected(removed.error());
  if (*removed) log::info(kTarget, "sub-agent extension removed");
  return {};
}

std::expected<void, AgentError> install_pipe_skills(const std::filesystem::path& workdir) {
  if (auto r = install_builtin_skills(workdir); !r) return r;
  mirror_user_skills(workdir, core::default_data_dir());
  return {};
}

std::expected<void, AgentError> install_unfiltered_skills(const std::filesystem::path& workdir) {
  std::error_code ec;
  if (std::filesystem::exists(workdir / pipes::kPermissionsFileName, ec)) {
    log::debug(kTarget, "permissions file found, skipping unfiltered skill install");
    return {};
  }
  if (auto skills = open_dirs(workdir, {".pi", "skills"}, false)) {
    for (auto name : kDeprecatedSkills) {
      if (!exists_at(skills->get(), name)) continue;
      if (remove_tree_at(skills->get(), name)) {
        log::debug(kTarget, "removed deprecated skill dir {}", (workdir / ".pi/skills" / name).string());
      }
    }
  }
  return install_pipe_skills(workdir);
}

void mirror_user_skills(const std::filesystem::path& workdir, const std::filesystem::path& data_dir) {
  std::set<std::string> mirrored;
  const auto source = data_dir / "skills";
  std::error_code ec;
  std::filesystem::directory_iterator it(source, ec);
  if (!ec) {
    auto skills = open_dirs(workdir, {".pi", "skills"}, true);
    for (std::filesystem::directory_iterator end; skills && it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
      if (!std::filesystem::is_regular_file(it->path() / "SKILL.md", e2)) continue;
      const auto name = it->path().filename().string();
      if (!core::is_valid_utf8(name) || name == "vistrel-api" || name == "vistrel-cli") continue;
      auto done = remove_tree_at(skills->get(), name);
      if (done) done = copy_into(it->path(), skills->get(), name);
      if (done) {
        auto dir = open_dirs(workdir, {".pi", "skills", name}, false);
        if (dir) {
          done =
              write_at(dir->get(), kManagedMarker, kManagedMarkerText, workdir / ".pi/skills" / name / kManagedMarker);
        } else {
          done = std::unexpected(dir.error());
        }
      }
      if (done) {
        mirrored.insert(name);
      } else {
        log::warn(kTarget, "failed to mirror user skill {}: {}", name, done.error().to_string());
      }
    }
  }
  auto skills = open_dirs(workdir, {".pi", "skills"}, false);
  if (!skills) return;
  UniqueFd listing(::dup(skills->get()));
  DIR* d = listing ? ::fdopendir(listing.release()) : nullptr;
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& name : names) {
    if (!core::is_valid_utf8(name) || mirrored.contains(name) || !is_dir_at(skills->get(), name)) continue;
    auto dir = open_dirs(workdir, {".pi", "skills", name}, false);
    if (!dir || !exists_at(dir->get(), kManagedMarker)) continue;
    if (auto r = remove_tree_at(skills->get(), name); !r) {
      log::warn(kTarget, "failed to remove stale user skill {}: {}", name, r.error().to_string());
    }
  }
}

std::expected<std::filesystem::path, AgentError> write_bash_env_wrapper() {
  const auto home = core::home_dir();
  if (!home) return std::unexpected(AgentError{AgentErrorKind::io, {}, "home dir not found"});
  const auto path = *home / ".vistrel" / "pi-agent" / "bash-env.sh";
  const auto text = bash_prelude_text();
  auto dir = open_dirs(*home, {".vistrel", "pi-agent"}, true);
  if (!dir) {
    return std::unexpected(AgentError{
        AgentErrorKind::io, "creating bash-env parent dir: " + path.parent_path().string(), dir.error().message});
  }
  // Read without following a link: a link is replaced, never written through.
  {
    UniqueFd fd(::openat(dir->get(), "bash-env.sh", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      std::string current;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) current.append(buf, static_cast<std::size_t>(n));
      if (current == text) return path;
    }
  }
  if (auto r = write_at(dir->get(), "bash-env.sh", text, path); !r) {
    return std::unexpected(
        AgentError{AgentErrorKind::io, "writing bash-env wrapper: " + path.string(), r.error().message});
  }
  return path;
}

std::expected<void, AgentError> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return std::unexpected(AgentError{AgentErrorKind::io, "creating " + to.string(), ec.message()});
  for (std::filesystem::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    const auto target = to / it->path().filename();
    if (std::filesystem::is_directory(st)) {
      if (auto r = copy_dir_recursive(it->path(), target); !r) return r;
    } else if (std::filesystem::is_regular_file(st)) {
      std::filesystem::copy_file(it->path(), target, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(AgentError{AgentErrorKind::io, "copying " + it->path().string(), ec.message()});
    }
  }
  if (ec) return std::unexpected(AgentError{AgentErrorKind::io, "listing " + from.string(), ec.message()});
  return {};
}

}  // namespace vistrel::agents
