// Installing pipes: from a local file or folder, an https URL, the store, and the built-in
// templates; the bundle manifest of the command line's install.
#include "vistrel/pipes/install.hpp"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/agents/files.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/download/download.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/pipes/bookkeeping.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/pipe_name.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "bookkeeping_detail.hpp"
#include "manager_ops.hpp"

namespace vistrel::pipes {

namespace fs = std::filesystem;
using Kind = PipeRegistryErrorKind;
using detail::path_exists;
using detail::read_text_file;

namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

PipeRegistryError fail(Kind kind, std::string_view operation, std::string message, std::error_code cause = {}) {
  return PipeRegistryError::make(kind, std::string(operation), std::move(message), cause);
}

bool same_path(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

fs::path canonical_or(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The final component, trailing slashes ignored; empty when there is none ("/", "").
std::string final_component(const fs::path& p) {
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return core::utf8_lossy(fs::path(s).filename().native());
}

// The folder walk before a copy: no link followed, the caps checked, what the copy would take.
std::optional<PipeRegistryError> check_folder_caps(const fs::path& root) {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  std::error_code ec;
  auto too_large = [] { return fail(Kind::too_large, "install_pipe", "pipe folder too large to install"); };
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (++entries > kMaxInstallEntries) return too_large();
    if (static_cast<std::size_t>(it.depth()) + 1 > kMaxInstallDepth) return too_large();
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(st)) {
      const auto size = it->file_size(ec);
      if (ec) break;
      bytes += size;
      if (bytes > kMaxInstallBytes) return too_large();
    }
  }
  if (ec) return fail(Kind::io, "install_pipe", fmt::format("failed to read {}: {}", root.string(), ec.message()), ec);
  return std::nullopt;
}

// The download into a hidden file of the pipes folder, read back and removed: nothing named
// after the pipe exists until the text parses.
PipeRegistryResult<std::string> download_pipe_md(core::HttpClient& client, const fs::path& pipes_dir,
                                                 const std::string& name, const std::string& url) {
  const std::string scratch = ".download-" + name;
  core::download::DownloadRequest request{.name = scratch,
                                          .url = url,
                                          .folder = pipes_dir,
                                          .timeout = kDownloadTimeout,
                                          .max_bytes = kMaxDownloadBytes,
                                          .https_only = true};
  auto got = core::download::download_file(client, request);
  if (!got) {
    using DK = core::download::DownloadErrorKind;
    const auto& e = got.error();
    switch (e.kind) {
      case DK::status:
        return std::unexpected(fail(Kind::upstream, "install_pipe",
                                    fmt::format("failed to download pipe: HTTP {}", core::reason_phrase(e.status))));
      case DK::too_large:
        return std::unexpected(
            fail(Kind::too_large, "install_pipe",
                 fmt::format("downloaded file is not a pipe.md: larger than {} bytes", kMaxDownloadBytes)));
      case DK::invalid:
        return std::unexpected(fail(Kind::invalid, "install_pipe", e.message));
      case DK::html:
        return std::unexpected(
            fail(Kind::invalid, "install_pipe", "downloaded file is not a pipe.md: the server sent an HTML page"));
      case DK::empty:
        return std::unexpected(fail(Kind::invalid, "install_pipe", "downloaded file is not a pipe.md: empty body"));
      case DK::io:
        return std::unexpected(fail(Kind::io, "install_pipe", e.message));
      default:
        return std::unexpected(fail(Kind::upstream, "install_pipe", e.message));
    }
  }
  auto file = core::read_whole_file(got->path);
  std::error_code ec;
  fs::remove(got->path, ec);
  if (file.error) {
    return std::unexpected(fail(Kind::io, "install_pipe",
                                fmt::format("failed to read the download: {}", file.error.message()), file.error));
  }
  return core::utf8_lossy(file.bytes);
}

std::string permissions_text(const PipeConfig& config) {
  const auto json = pipe_config_to_json(config);
  auto it = json.find("permissions");
  return it == json.end() ? std::string("\"none\"") : it->dump();
}

}  // namespace

boost::asio::awaitable<PipeRegistryResult<std::string>> PipeManager::install_pipe(std::string source) {
  const fs::path src(source);
  std::error_code ec;
  const auto st = fs::status(src, ec);
  const bool exists = !ec && fs::exists(st);
  std::string name;
  std::string message;

  if (exists && fs::is_regular_file(st) && src.filename().native().ends_with(".md")) {
    const fs::path canonical = canonical_or(src);
    std::string stem = core::utf8_lossy(src.filename().native());
    stem.resize(stem.size() - 3);
    if (stem == "pipe") {
      stem = final_component(src.parent_path());
      if (stem.empty()) stem = "unnamed-pipe";
    }
    name = std::move(stem);
    if (auto bad = check_pipe_name(name, "install_pipe")) co_return std::unexpected(std::move(*bad));
    const fs::path dir = pipes_dir_ / name;
    const fs::path target = canonical_or(dir / "pipe.md");
    if (!same_path(canonical, target)) {
      auto bytes = core::read_whole_file(canonical);
      if (bytes.error) {
        co_return std::unexpected(fail(Kind::io, "install_pipe",
                                       fmt::format("failed to read {}: {}", source, bytes.error.message()),
                                       bytes.error));
      }
      fs::create_directories(dir, ec);
      if (ec) {
        co_return std::unexpected(
            fail(Kind::io, "install_pipe", fmt::format("failed to create {}: {}", dir.string(), ec.message()), ec));
      }
      if (auto w = write_pipe_file_atomic(dir / "pipe.md", bytes.bytes); !w) co_return std::unexpected(w.error());
    }
    message = "installed pipe '{}' from local file";
  } else if (exists && fs::is_directory(st)) {
    const fs::path canonical = canonical_or(src);
    name = final_component(src);
    if (auto bad = check_pipe_name(name, "install_pipe")) co_return std::unexpected(std::move(*bad));
    const auto md = fs::symlink_status(canonical / "pipe.md", ec);
    if (ec || !fs::is_regular_file(md)) {
      co_return std::unexpected(fail(Kind::invalid, "install_pipe", fmt::format("no pipe.md in {}", source)));
    }
    const fs::path dir = canonical_or(pipes_dir_ / name);
    if (!same_path(canonical, dir)) {
      auto walk = [canonical] { return check_folder_caps(canonical); };
      auto checked = co_await runtime::spawn_blocking(std::move(walk));
      if (checked) co_return std::unexpected(std::move(*checked));
      if (auto copied = agents::copy_dir_recursive(canonical, dir); !copied) {
        co_return std::unexpected(fail(Kind::io, "install_pipe", copied.error().to_string()));
      }
    }
    message = "installed pipe '{}' from local dir";
  } else if (source.starts_with("http://")) {
    co_return std::unexpected(fail(Kind::invalid, "install_pipe",
                                   "pipe installation over plain HTTP is not allowed \u2014 use https:// instead"));
  } else if (source.starts_with("https://")) {
    std::string segment = source.substr(source.rfind('/') + 1);
    if (segment.size() >= 3 && segment.ends_with(".md")) segment.resize(segment.size() - 3);
    name = std::move(segment);
    if (auto bad = check_pipe_name(name, "install_pipe")) co_return std::unexpected(std::move(*bad));
    auto client = core::client_or_default(http_);
    const fs::path pipes_dir = pipes_dir_;
    auto fetch = [client, pipes_dir, name, source] { return download_pipe_md(*client, pipes_dir, name, source); };
    auto text = co_await runtime::spawn_blocking(std::move(fetch));
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (auto parsed = parse_pipe_md(*text); !parsed) {
      co_return std::unexpected(fail(Kind::invalid, "install_pipe",
                                     fmt::format("downloaded file is not a pipe.md: {}", parsed.error().to_string())));
    }
    const fs::path dir = pipes_dir_ / name;
    fs::create_directories(dir, ec);
    if (ec) {
      co_return std::unexpected(
          fail(Kind::io, "install_pipe", fmt::format("failed to create {}: {}", dir.string(), ec.message()), ec));
    }
    // The downloaded text stays as it came; this machine's override keeps it off until the user
    // enables it.
    if (auto saved = co_await save_local_override(pipes_dir_, name, false); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
    if (auto w = write_pipe_file_atomic(dir / "pipe.md", *text); !w) co_return std::unexpected(w.error());
    message = "installed pipe '{}' from URL";
  } else {
    co_return std::unexpected(fail(Kind::invalid, "install_pipe",
                                   fmt::format("unrecognized pipe source: '{}' (expected local path or URL)", source)));
  }

  co_await load_pipes();
  (void)co_await remove_tombstone(pipes_dir_, name);
  log::info(kTarget, fmt::runtime(message), name);
  co_return name;
}

boost::asio::awaitable<PipeRegistryResult<std::string>> PipeManager::install_pipe_from_store(std::string source_md,
                                                                                             std::string slug,
                                                                                             std::int64_t version) {
  if (auto bad = check_pipe_name(slug, "install_pipe_from_store")) co_return std::unexpected(std::move(*bad));
  auto parsed = parse_pipe_md(source_md);
  if (!parsed) co_return std::unexpected(fail(Kind::invalid, "install_pipe_from_store", parsed.error().to_string()));
  const fs::path dir = pipes_dir_ / slug;
  const fs::path file = dir / "pipe.md";
  std::error_code ec;
  if (path_exists(file)) {
    // Only the same store pipe may be written over, and its old text is kept.
    auto local = detail::read_pipe_md(file, "install_pipe_from_store");
    if (!local || local->config.source_slug != slug) {
      co_return std::unexpected(
          fail(Kind::conflict, "install_pipe_from_store", fmt::format("pipe '{}' already exists", slug)));
    }
    fs::copy_file(file, dir / "pipe.md.bak", fs::copy_options::overwrite_existing, ec);
    if (ec) log::warn(kTarget, "failed to backup pipe.md for '{}': {}", slug, ec.message());
  }
  PipeConfig& config = parsed->config;
  config.source_slug = slug;
  config.installed_version = version;
  config.source_hash = pipe_content_hash(parsed->body);
  config.enabled = false;
  auto text = detail::serialize(config, parsed->body, "install_pipe_from_store");
  if (!text) co_return std::unexpected(std::move(text.error()));
  fs::create_directories(dir, ec);
  if (ec) {
    co_return std::unexpected(fail(Kind::io, "install_pipe_from_store",
                                   fmt::format("failed to create {}: {}", dir.string(), ec.message()), ec));
  }
  if (auto w = write_pipe_file_atomic(file, *text); !w) co_return std::unexpected(w.error());
  co_await load_pipes();
  (void)co_await remove_tombstone(pipes_dir_, slug);
  log::info(kTarget, "installed pipe '{}' from store (v{})", slug, version);
  co_return slug;
}

boost::asio::awaitable<PipeRegistryResult<void>> PipeManager::update_pipe_from_store(std::string name,
                                                                                     std::string source_md,
                                                                                     std::string slug,
                                                                                     std::int64_t version) {
  if (auto bad = check_pipe_name(name, "update_pipe_from_store")) co_return std::unexpected(std::move(*bad));
  const fs::path dir = pipes_dir_ / name;
  const fs::path file = dir / "pipe.md";
  std::error_code ec;
  if (!path_exists(dir)) {
    co_return std::unexpected(
        fail(Kind::not_found, "update_pipe_from_store", fmt::format("pipe '{}' not found", name)));
  }
  auto parsed = parse_pipe_md(source_md);
  if (!parsed) co_return std::unexpected(fail(Kind::invalid, "update_pipe_from_store", parsed.error().to_string()));
  PipeConfig& config = parsed->config;
  bool kept = false;
  if (auto local_text = read_text_file(file)) {
    fs::copy_file(file, dir / "pipe.md.bak", fs::copy_options::overwrite_existing, ec);
    if (ec) log::warn(kTarget, "failed to backup pipe.md for '{}': {}", name, ec.message());
    if (auto local = parse_pipe_md(*local_text)) {
      config.enabled = local->config.enabled;
      config.schedule = local->config.schedule;
      config.preset = local->config.preset;
      config.connections = local->config.connections;
      // No update widens what the pipe may do.
      if (config.permissions != local->config.permissions) {
        log::info(kTarget, "pipe '{}': store v{} asks for permissions {}, kept {}", name, version,
                  permissions_text(config), permissions_text(local->config));
        config.permissions = local->config.permissions;
      }
      kept = true;
    }
  }
  // Nothing local to keep: the store's text never enables itself.
  if (!kept) config.enabled = false;
  config.source_slug = slug;
  config.installed_version = version;
  config.source_hash = pipe_content_hash(parsed->body);
  auto text = detail::serialize(config, parsed->body, "update_pipe_from_store");
  if (!text) co_return std::unexpected(std::move(text.error()));
  if (auto w = write_pipe_file_atomic(file, *text); !w) co_return std::unexpected(w.error());
  co_await load_pipes();
  log::info(kTarget, "updated pipe '{}' to store v{}", name, version);
  co_return PipeRegistryResult<void>{};
}

boost::asio::awaitable<PipeRegistryResult<void>> install_builtin_pipes(fs::path pipes_dir) {
  const TombstoneMap tombstones = read_tombstones(pipes_dir);
  for (const auto& builtin : builtin_pipes()) {
    const std::string name(builtin.name);
    const fs::path dir = pipes_dir / name;
    const fs::path file = dir / "pipe.md";
    std::error_code ec;
    if (path_exists(file)) continue;
    if (auto it = tombstones.find(name); it != tombstones.end()) {
      if (it->second.content_hash == pipe_content_hash(builtin.text)) {
        log::debug(kTarget, "skipping tombstoned builtin pipe '{}' (content unchanged)", name);
        continue;
      }
      log::info(kTarget, "builtin pipe '{}' updated since deletion, re-installing", name);
      if (auto removed = co_await remove_tombstone(pipes_dir, name); !removed) {
        log::warn(kTarget, "failed to remove tombstone for '{}': {}", name, removed.error().detail());
      }
    }
    fs::create_directories(dir, ec);
    if (ec) {
      co_return std::unexpected(fail(Kind::io, "install_builtin_pipes",
                                     fmt::format("failed to create {}: {}", dir.string(), ec.message()), ec));
    }
    if (auto w = write_pipe_file_atomic(file, builtin.text); !w) co_return std::unexpected(w.error());
    log::info(kTarget, "installed built-in pipe: {}", name);
  }
  co_return PipeRegistryResult<void>{};
}

std::expected<PipeBundleManifest, std::string> read_pipe_bundle_manifest(std::string_view bytes) {
  static constexpr core::JsonFieldSpec kFields[] = {
      {"name", core::JsonFieldPresence::optional},
      {"description", core::JsonFieldPresence::optional},
      {"pipes", core::JsonFieldPresence::required},
  };
  static constexpr core::JsonRecordSpec kSpec{"Manifest", kFields, false};
  PipeBundleManifest manifest;
  std::set<std::string, std::less<>> unknown;
  core::JsonReader r(bytes);
  auto optional_text = [](core::JsonReader& reader,
                          std::optional<std::string>& out) -> std::expected<void, core::JsonError> {
    auto null = reader.read_if_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return {};
    auto text = reader.read_string();
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
  };
  auto read = core::read_json_record(
      r, kSpec,
      [&](core::JsonReader& reader, std::size_t field) -> std::expected<void, core::JsonError> {
        if (field == 0) return optional_text(reader, manifest.name);
        if (field == 1) return optional_text(reader, manifest.description);
        return core::for_each_json_element(
            reader, [&](core::JsonReader& element, std::size_t) -> std::expected<void, core::JsonError> {
              auto text = element.read_string();
              if (!text) return std::unexpected(text.error());
              manifest.pipes.push_back(std::move(*text));
              return {};
            });
      },
      // Unknown keys are ignored, but not twice.
      [&](core::JsonReader& reader, std::string_view key) -> std::expected<void, core::JsonError> {
        if (!unknown.emplace(key).second)
          return std::unexpected(reader.data_error(fmt::format("duplicate field `{}`", key)));
        return reader.skip_value();
      });
  if (!read) return std::unexpected(read.error().to_string());
  if (auto end = r.finish(); !end) return std::unexpected(end.error().to_string());
  return manifest;
}

}  // namespace vistrel::pipes
