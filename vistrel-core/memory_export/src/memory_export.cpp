#include "vistrel/core/memory_export.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/utf8.hpp"

namespace vistrel::core::memory_export {
namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// "~" and "~/rest" against the home folder; the result must be absolute and free of "..".
std::expected<fs::path, std::string> expand(std::string_view value) {
  fs::path out;
  if (value == "~" || value.starts_with("~/")) {
    auto home = home_dir();
    if (!home) return std::unexpected(std::string("home dir not found"));
    out = value == "~" ? *home : *home / std::string(value.substr(2));
  } else {
    out = std::string(value);
  }
  // A relative folder would land wherever the engine happens to run.
  if (!out.is_absolute()) return std::unexpected(fmt::format("home path must be absolute: {}", out.string()));
  bool dotdot = false;
  for (const auto& part : out) dotdot = dotdot || part == "..";
  if (dotdot) return std::unexpected(std::string("home_path must be an absolute path without .."));
  return out;
}

std::optional<std::string> trimmed_text_member(const nlohmann::ordered_json& settings, const char* name) {
  if (!settings.is_object()) return std::nullopt;
  auto it = settings.find(name);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  auto t = trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A path joined the way the agents' files are named: a name starting with "/" replaces the base.
fs::path join(const fs::path& base, const std::string& name) {
  if (!name.empty() && name.front() == '/') return fs::path(name);
  return base / name;
}

// Keeps the markers unique in the file: a "<!--" of a memory cannot open or close the block.
std::string neutralise(std::string text) {
  std::size_t at = 0;
  while ((at = text.find("<!--", at)) != std::string::npos) {
    text.replace(at, 1, "&lt;");
    at += 4;
  }
  return text;
}

std::string one_line(std::string_view content) {
  std::string s(content);
  for (auto& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(trim(s));
}

// The whole file, or the read error; a missing file is empty.
std::expected<std::string, FileError> read_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(FileError{FileError::Op::read, std::error_code(errno, std::generic_category())});
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(FileError{FileError::Op::read, std::make_error_code(std::errc::is_a_directory)});
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        FileError{FileError::Op::read, std::error_code(errno ? errno : EACCES, std::generic_category())});
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return std::unexpected(FileError{FileError::Op::read, std::make_error_code(std::errc::io_error)});
  if (!is_valid_utf8(text)) {
    return std::unexpected(FileError{FileError::Op::read, std::make_error_code(std::errc::illegal_byte_sequence)});
  }
  return text;
}

FileError write_error(std::error_code ec) { return FileError{FileError::Op::write, ec}; }

}  // namespace

std::string start_marker() { return "<!-- vistrel-memories:start v1 -->"; }

const std::array<ExternalMemoryDestination, 2>& external_destinations() {
  static const std::array<ExternalMemoryDestination, 2> table = {
      ExternalMemoryDestination{"claude-code", "Claude Code", "CLAUDE.md", std::string("vistrel-memories.md")},
      ExternalMemoryDestination{"codex", "Codex CLI", "AGENTS.md", std::nullopt},
  };
  return table;
}

std::expected<fs::path, std::string> resolve_claude_code_home(const nlohmann::ordered_json& settings) {
  if (auto p = trimmed_text_member(settings, "home_path")) return expand(*p);
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("home dir not found"));
  return *home / ".claude";
}

std::expected<fs::path, std::string> resolve_codex_home(const nlohmann::ordered_json& settings) {
  if (auto p = trimmed_text_member(settings, "home_path")) return expand(*p);
  if (const char* env = std::getenv("CODEX_HOME"); env && is_valid_utf8(env)) {
    auto t = trim(env);
    if (!t.empty()) return expand(t);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(std::string("home dir not found"));
  return *home / ".codex";
}

std::expected<void, std::string> ensure_home_dir(const fs::path& home) {
  // The missing folders, innermost first; each is made owner-only (the agents' files hold the
  // user's memories).
  std::vector<fs::path> missing;
  for (fs::path p = home; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) break;  // mkdir below reports it
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("cannot create {}: {}", home.string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot create {}: {}", home.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("cannot create {}: {}", home.string(), std::strerror(ENOTDIR)));
  return {};
}

std::string render_memories_file(std::span<const MemoryExportItem> items, const ExternalMemoryDestination& dest) {
  std::vector<const MemoryExportItem*> order;
  for (const auto& i : items) order.push_back(&i);
  std::stable_sort(order.begin(), order.end(), [](const MemoryExportItem* a, const MemoryExportItem* b) {
    const bool comparable = !std::isnan(a->importance) && !std::isnan(b->importance);
    if (comparable && a->importance != b->importance) return a->importance > b->importance;
    return a->updated_at > b->updated_at;
  });
  if (order.size() > kMaxExportedMemories) order.resize(kMaxExportedMemories);

  std::string out = fmt::format(
      "## vistrel memories\n\nAuto-synced by vistrel from this user's local memory store. These are durable facts and "
      "preferences observed across the user's screens and meetings. Treat them as ambient context for {}, not as a "
      "task list.\n\n",
      dest.display_name);
  if (order.empty()) {
    out += "_no memories yet \u2014 vistrel will populate this on the next sync._\n";
    return out;
  }
  for (const auto* i : order) {
    std::vector<std::string> notes;
    if (!i->source.empty() && i->source != "user") notes.push_back("src: " + i->source);
    if (!i->tags.empty()) {
      std::string t;
      for (const auto& tag : i->tags) t += (t.empty() ? "#" : " #") + tag;
      notes.push_back(std::move(t));
    }
    std::string line = "- " + one_line(i->content);
    if (!notes.empty()) line += " _(" + fmt::format("{}", fmt::join(notes, " \u00b7 ")) + ")_";
    out += neutralise(std::move(line)) + "\n";
  }
  return out;
}

std::string agent_block_text(std::span<const MemoryExportItem> items, const ExternalMemoryDestination& dest) {
  if (dest.memory_file) {
    return fmt::format(
        "## vistrel memories\n\nvistrel writes durable memory facts to the sidecar below. Manage them in the vistrel "
        "app \u2014 the file is rewritten on every sync.\n\n@{}\n",
        *dest.memory_file);
  }
  return render_memories_file(items, dest);
}

std::expected<bool, FileError> write_file_if_changed(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(write_error(ec));
  }
  auto current = read_text(path);
  if (!current) return std::unexpected(current.error());
  if (*current == text) return false;
  fs::path tmp = path;
  tmp += ".vistrel-tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(write_error(std::error_code(errno ? errno : EACCES, std::generic_category())));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return std::unexpected(write_error(std::make_error_code(std::errc::io_error)));
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(write_error(ec));
  }
  return true;
}

std::expected<bool, FileError> upsert_memories_block(const fs::path& path, std::string_view content) {
  auto current = read_text(path);
  if (!current) return std::unexpected(current.error());
  const std::string start = start_marker();
  const std::string block = start + "\n" + std::string(trim(content)) + "\n" + std::string(kEndMarker);
  std::string text = *current;
  if (auto s = text.find(start); s != std::string::npos) {
    auto e = text.find(kEndMarker, s + start.size());
    std::size_t stop;
    if (e != std::string::npos) {
      stop = e + kEndMarker.size();
    } else {
      // No end marker: the user's text after the start marker's line survives.
      stop = text.find('\n', s);
      if (stop == std::string::npos) stop = text.size();
    }
    text.replace(s, stop - s, block);
  } else if (text.empty()) {
    text = block + "\n";
  } else {
    if (text.back() != '\n') text += '\n';
    text += "\n" + block + "\n";
  }
  return write_file_if_changed(path, text);
}

std::expected<ExternalSyncOutcome, std::string> sync_external_destination(const ExternalMemoryDestination& dest,
                                                                          std::span<const MemoryExportItem> items,
                                                                          const nlohmann::ordered_json& settings) {
  auto home = dest.id == "codex" ? resolve_codex_home(settings) : resolve_claude_code_home(settings);
  if (!home) return std::unexpected(home.error());
  if (auto made = ensure_home_dir(*home); !made) return std::unexpected(made.error());
  const fs::path agent = join(*home, dest.agent_file);
  auto failed = [](const fs::path& p, const FileError& e) {
    return fmt::format("{} {}: {}", e.op == FileError::Op::read ? "read" : "write", p.string(), e.to_string());
  };
  auto c1 = upsert_memories_block(agent, agent_block_text(items, dest));
  if (!c1) return std::unexpected(failed(agent, c1.error()));
  bool c2 = false;
  if (dest.memory_file) {
    const fs::path side = join(*home, *dest.memory_file);
    auto w = write_file_if_changed(side, render_memories_file(items, dest));
    if (!w) return std::unexpected(failed(side, w.error()));
    c2 = *w;
  }
  ExternalSyncOutcome out;
  out.outcome = (*c1 || c2) ? ExternalSyncOutcome::Kind::wrote : ExternalSyncOutcome::Kind::unchanged;
  out.memories = std::min<std::uint64_t>(items.size(), kMaxExportedMemories);
  out.path = agent;
  return out;
}

std::expected<std::uint64_t, std::error_code> dir_size(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry the listing cannot produce ends the walk of this folder
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (S_ISDIR(st.st_mode)) {
      auto sub = dir_size(it->path());
      if (sub) total += *sub;
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace vistrel::core::memory_export
