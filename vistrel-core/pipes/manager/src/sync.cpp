#include "vistrel/pipes/sync.hpp"

#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/pipe_config.hpp"
#include "vistrel/pipes/pipe_name.hpp"
#include "vistrel/pipes/registry_error.hpp"
#include "vistrel/pipes/run_log.hpp"
#include "vistrel/pipes/schedule.hpp"
#include "vistrel/runtime/log.hpp"

#include "bookkeeping_detail.hpp"

namespace vistrel::pipes {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";
constexpr std::int64_t kTombstoneLifetimeSeconds = 2'592'000;  // 30 days

std::string utc(SyncClock::time_point t) {
  return run_log_time_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// A time text as an instant; the schedule reader's one-off form is the RFC 3339 reader of this layer.
std::optional<SyncClock::time_point> parse_time(std::string_view text) {
  if (text.empty() || text.front() == ' ' || text.back() == ' ') return std::nullopt;
  const auto schedule = parse_pipe_schedule(fmt::format("at {}", text));
  if (const auto* at = std::get_if<PipeSchedule::At>(&schedule.value)) return at->instant;
  return std::nullopt;
}

// For comparisons a text that does not parse is the epoch.
SyncClock::time_point time_or_epoch(std::string_view text) {
  return parse_time(text).value_or(SyncClock::time_point{});
}

std::optional<SyncClock::time_point> modification_time(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return SyncClock::time_point(std::chrono::duration_cast<SyncClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string pipe_sync_action_text(const PipeSyncAction& action) {
  switch (action.kind) {
    case PipeSyncActionKind::imported:
      return fmt::format("imported: {}", action.name);
    case PipeSyncActionKind::deleted:
      return fmt::format("deleted: {}", action.name);
    case PipeSyncActionKind::updated:
      return fmt::format("updated: {}", action.name);
    case PipeSyncActionKind::skipped:
      break;
  }
  return fmt::format("skipped: {}", action.name);
}

PipeSyncManifest new_pipe_sync_manifest(std::string device, SyncClock::time_point now) {
  PipeSyncManifest m;
  m.last_updated_by = std::move(device);
  m.last_updated_at = utc(now);
  return m;
}

PipeSyncManifest collect_local_pipes_for_sync(const fs::path& pipes_dir, std::string device) {
  PipeSyncManifest manifest = new_pipe_sync_manifest(device);
  std::error_code ec;
  fs::directory_iterator it(pipes_dir, ec);
  if (ec) {
    log::warn(kTarget, "pipe sync: cannot read pipes dir {}: {}", pipes_dir.string(), ec.message());
    return manifest;
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      log::warn(kTarget, "pipe sync: cannot read pipes dir {}: {}", pipes_dir.string(), ec.message());
      break;
    }
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const fs::path file = it->path() / "pipe.md";
    const auto mtime = modification_time(file);
    if (!fs::exists(file, type_ec) || type_ec) continue;
    const std::string name = core::utf8_lossy(it->path().filename().native());
    auto text = detail::read_text_file(file);
    if (!text) {
      log::warn(kTarget, "pipe sync: cannot read {}: {}", file.string(), text.error());
      continue;
    }
    if (!parse_pipe_md(*text)) {
      log::warn(kTarget, "pipe sync: skipping {} \u2014 invalid frontmatter", name);
      continue;
    }
    manifest.pipes.insert_or_assign(name, SyncedPipe{std::move(*text), utc(mtime.value_or(SyncClock::now())), device});
  }
  for (auto& [name, tomb] : read_tombstones(pipes_dir)) {
    if (!manifest.pipes.contains(name)) manifest.tombstones.insert_or_assign(name, tomb.deleted_at);
  }
  return manifest;
}

std::pair<PipeSyncManifest, std::vector<PipeSyncAction>> merge_pipe_sync_manifest(const PipeSyncManifest& local,
                                                                                  const PipeSyncManifest& remote,
                                                                                  std::string device,
                                                                                  SyncClock::time_point now) {
  PipeSyncManifest merged = new_pipe_sync_manifest(std::move(device), now);
  std::vector<PipeSyncAction> actions;
  std::set<std::string> names;
  for (const auto& [name, _] : local.pipes) names.insert(name);
  for (const auto& [name, _] : remote.pipes) names.insert(name);
  using K = PipeSyncActionKind;
  for (const auto& name : names) {
    const auto l = local.pipes.find(name);
    const auto r = remote.pipes.find(name);
    const bool has_l = l != local.pipes.end();
    const bool has_r = r != remote.pipes.end();
    if (has_l) {
      if (auto t = remote.tombstones.find(name); t != remote.tombstones.end()) {
        if (time_or_epoch(t->second) > time_or_epoch(l->second.last_modified)) {
          merged.tombstones.insert_or_assign(name, t->second);
          actions.push_back({K::deleted, name});
          continue;
        }
      }
    }
    if (!has_l) {
      if (auto t = local.tombstones.find(name);
          t != local.tombstones.end() && time_or_epoch(t->second) > time_or_epoch(r->second.last_modified)) {
        merged.tombstones.insert_or_assign(name, t->second);
        actions.push_back({K::skipped, name});
      } else {
        merged.pipes.insert_or_assign(name, r->second);
        actions.push_back({K::imported, name});
      }
      continue;
    }
    if (has_r && time_or_epoch(r->second.last_modified) > time_or_epoch(l->second.last_modified)) {
      merged.pipes.insert_or_assign(name, r->second);
      actions.push_back({K::updated, name});
      continue;
    }
    merged.pipes.insert_or_assign(name, l->second);
    actions.push_back({K::skipped, name});
  }
  const auto carry = [&](const std::map<std::string, std::string>& tombstones) {
    for (const auto& [name, when] : tombstones) {
      if (merged.tombstones.contains(name) || merged.pipes.contains(name)) continue;
      const auto t = parse_time(when);
      if (!t) continue;
      if (std::chrono::duration_cast<std::chrono::seconds>(now - *t).count() >= kTombstoneLifetimeSeconds) continue;
      merged.tombstones.insert_or_assign(name, when);
    }
  };
  carry(local.tombstones);
  carry(remote.tombstones);
  return {std::move(merged), std::move(actions)};
}

std::string set_synced_enabled(std::string_view text, bool enabled) {
  auto parsed = parse_pipe_md(text);
  if (!parsed) return std::string(text);
  parsed->config.enabled = enabled;
  auto written = serialize_pipe_md(parsed->config, parsed->body);
  return written ? std::move(*written) : std::string(text);
}

boost::asio::awaitable<std::vector<std::string>> apply_synced_pipes(PipeSyncManifest merged,
                                                                    std::vector<PipeSyncAction> actions,
                                                                    fs::path pipes_dir) {
  std::vector<std::string> errors;
  for (const auto& action : actions) {
    const std::string& name = action.name;
    if (action.kind == PipeSyncActionKind::skipped) continue;
    if (auto bad = check_pipe_name(name, "apply_synced_pipes")) {
      errors.push_back(bad->message);
      continue;
    }
    const fs::path dir = pipes_dir / name;
    if (action.kind == PipeSyncActionKind::deleted) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(dir, ec))) {
        fs::remove_all(dir, ec);
        if (ec) {
          errors.push_back(fmt::format("failed to delete pipe dir {}: {}", name, ec.message()));
        } else {
          log::info(kTarget, "pipe sync: deleted pipe '{}'", name);
        }
      }
      auto dropped = co_await update_local_overrides(pipes_dir, [&](LocalOverrides& m) { return m.erase(name) > 0; });
      if (!dropped) log::warn(kTarget, "failed to remove local override for '{}': {}", name, dropped.error().detail());
      continue;
    }
    auto entry = merged.pipes.find(name);
    if (entry == merged.pipes.end()) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      errors.push_back(fmt::format("failed to create dir for {}: {}", name, ec.message()));
      continue;
    }
    const bool imported = action.kind == PipeSyncActionKind::imported;
    const LocalOverrides overrides = read_local_overrides(pipes_dir);
    const auto override_it = overrides.find(name);
    const std::optional<bool> override =
        override_it == overrides.end() ? std::nullopt : std::optional<bool>(override_it->second);
    const std::string raw = entry->second.raw_content;
    bool unparsable_local = false;
    // Decided under the file's lock, against the text that is there at that moment.
    auto change = [&](std::optional<std::string> current) -> std::optional<std::string> {
      std::optional<ParsedPipeMd> local;
      if (current) {
        auto parsed = parse_pipe_md(*current);
        if (!parsed) {
          unparsable_local = true;
          return std::nullopt;
        }
        local = std::move(*parsed);
      }
      bool enabled = false;
      if (!imported) enabled = override ? *override : (local ? local->config.enabled : false);
      return set_synced_enabled(raw, enabled);
    };
    auto failed = co_await core::update_file_locked(dir / "pipe.md", std::move(change));
    if (unparsable_local) {
      errors.push_back(fmt::format("local pipe.md of '{}' does not parse; not overwritten", name));
      continue;
    }
    if (failed) {
      errors.push_back(fmt::format("failed to write {}: {}", name, failed->to_string()));
      continue;
    }
    log::info(kTarget, "pipe sync: {} pipe '{}'", imported ? "imported" : "updated", name);
  }
  co_return errors;
}

}  // namespace vistrel::pipes
