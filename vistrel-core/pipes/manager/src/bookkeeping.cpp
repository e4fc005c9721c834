#include "vistrel/pipes/bookkeeping.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/runtime/log.hpp"

#include "bookkeeping_detail.hpp"

namespace vistrel::pipes {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vistrel_core::pipes";

std::string not_an_object(core::JsonReader& r) {
  auto found = r.describe_next();
  if (!found) return found.error().to_string();
  return r.invalid_type(*found, "a map").to_string();
}

// An object whose members are read by `read_value`; a member named twice is an error.
template <class Map, class ReadValue>
std::expected<Map, std::string> parse_object_map(std::string_view text, ReadValue read_value) {
  core::JsonReader r(text);
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error().to_string());
  if (*kind != core::JsonValueKind::object) return std::unexpected(not_an_object(r));
  Map map;
  auto walked = core::for_each_json_member(
      r, [&](core::JsonReader& reader, std::string_view key) -> std::expected<void, core::JsonError> {
        if (map.contains(std::string(key)))
          return std::unexpected(reader.data_error(fmt::format("duplicate key `{}`", key)));
        auto value = read_value(reader);
        if (!value) return std::unexpected(value.error());
        map.emplace(std::string(key), std::move(*value));
        return {};
      });
  if (!walked) return std::unexpected(walked.error().to_string());
  if (auto end = r.finish(); !end) return std::unexpected(end.error().to_string());
  return map;
}

constexpr core::JsonFieldSpec kTombstoneFields[] = {
    {"deleted_at", core::JsonFieldPresence::required},
    {"content_hash", core::JsonFieldPresence::optional},
};
constexpr core::JsonRecordSpec kTombstoneSpec{"TombstoneEntry", kTombstoneFields, false};

std::expected<TombstoneEntry, core::JsonError> read_tombstone_entry(core::JsonReader& r) {
  TombstoneEntry entry;
  auto read = core::read_json_record(
      r, kTombstoneSpec, [&](core::JsonReader& reader, std::size_t field) -> std::expected<void, core::JsonError> {
        if (field == 0) {
          auto text = reader.read_string();
          if (!text) return std::unexpected(text.error());
          entry.deleted_at = std::move(*text);
          return {};
        }
        auto null = reader.read_if_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto text = reader.read_string();
        if (!text) return std::unexpected(text.error());
        entry.content_hash = std::move(*text);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return entry;
}

PipeRegistryError file_error(const fs::path& file, const core::AtomicWriteError& e, std::string_view operation) {
  std::string message;
  switch (e.step) {
    case core::AtomicStep::lock:
      message = fmt::format("locking {}", file.string());
      break;
    case core::AtomicStep::read:
      message = fmt::format("reading {}", file.string());
      break;
    case core::AtomicStep::create_temp:
    case core::AtomicStep::write:
      message = fmt::format("writing {}", file.string());
      break;
    case core::AtomicStep::rename:
      message = fmt::format("renaming the temporary file onto {}", file.string());
      break;
    case core::AtomicStep::sync_dir:
      message = fmt::format("syncing the folder of {}", file.string());
      break;
  }
  return PipeRegistryError::make(PipeRegistryErrorKind::io, std::string(operation), std::move(message), e.code);
}

template <class Map>
struct MapFile {
  std::string_view operation;
  std::string_view corrupt_warning;  // "... corrupt, ignoring: {}"
  std::function<std::expected<Map, std::string>(std::string_view)> parse;
  std::function<std::string(const Map&)> serialize;
};

template <class Map>
Map read_map(const fs::path& file, const MapFile<Map>& kind) {
  auto text = core::read_whole_file(file);
  if (text.error) return {};
  auto map = kind.parse(text.bytes);
  if (map) return std::move(*map);
  log::warn(kTarget, fmt::runtime(kind.corrupt_warning), map.error());
  return {};
}

// (std::function parameters: GCC 12 mishandles closure temporaries in co_await expressions.)
template <class Map>
boost::asio::awaitable<PipeRegistryResult<void>> update_map(fs::path file, MapFile<Map> kind,
                                                            std::function<bool(Map&)> change) {
  std::optional<PipeRegistryError> aside_error;
  core::FileChange edit = [&](std::optional<std::string> current) -> std::optional<std::string> {
    Map map;
    if (current) {
      auto parsed = kind.parse(*current);
      if (parsed) {
        map = std::move(*parsed);
      } else {
        log::warn(kTarget, fmt::runtime(kind.corrupt_warning), parsed.error());
        aside_error = detail::move_corrupt_aside(file, kind.operation);
        if (aside_error) return std::nullopt;
      }
    }
    if (!change(map)) return std::nullopt;
    return kind.serialize(map);
  };
  auto failed = co_await core::update_file_locked(file, edit);
  if (aside_error) co_return std::unexpected(std::move(*aside_error));
  if (failed) co_return std::unexpected(file_error(file, *failed, kind.operation));
  co_return PipeRegistryResult<void>{};
}

MapFile<TombstoneMap> tombstone_file(std::string_view operation) {
  return {operation, "tombstones file corrupt, ignoring: {}", parse_tombstones, serialize_tombstones};
}
MapFile<LocalOverrides> overrides_file(std::string_view operation) {
  return {operation, "local overrides file corrupt, ignoring: {}", parse_local_overrides, serialize_local_overrides};
}

}  // namespace

namespace detail {

std::optional<PipeRegistryError> move_corrupt_aside(const fs::path& file, std::string_view operation) {
  const fs::path aside = corrupt_aside_path(file);
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    const std::error_code cause{errno, std::generic_category()};
    if (cause == std::errc::no_such_file_or_directory) return std::nullopt;
    return PipeRegistryError::make(PipeRegistryErrorKind::io, std::string(operation),
                                   fmt::format("moving corrupt {} aside", file.string()), cause);
  }
  log::warn(kTarget, "moved corrupt {} aside to {}", file.string(), aside.string());
  return std::nullopt;
}

}  // namespace detail

std::string pipe_content_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

std::string serialize_tombstones(const TombstoneMap& map) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, entry] : map) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["deleted_at"] = entry.deleted_at;
    if (entry.content_hash) e["content_hash"] = *entry.content_hash;
    doc[name] = std::move(e);
  }
  return core::to_json_text_pretty(doc, core::JsonKeyOrder::as_stored);
}

std::expected<TombstoneMap, std::string> parse_tombstones(std::string_view text) {
  return parse_object_map<TombstoneMap>(text, read_tombstone_entry);
}

std::string serialize_local_overrides(const LocalOverrides& map) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, enabled] : map) doc[name] = enabled;
  return core::to_json_text_pretty(doc, core::JsonKeyOrder::as_stored);
}

std::expected<LocalOverrides, std::string> parse_local_overrides(std::string_view text) {
  return parse_object_map<LocalOverrides>(text, [](core::JsonReader& r) { return r.read_bool(); });
}

TombstoneMap read_tombstones(const fs::path& pipes_dir) {
  return read_map(pipes_dir / kTombstonesFile, tombstone_file("read_tombstones"));
}

LocalOverrides read_local_overrides(const fs::path& pipes_dir) {
  return read_map(pipes_dir / kLocalOverridesFile, overrides_file("read_local_overrides"));
}

boost::asio::awaitable<PipeRegistryResult<void>> update_tombstones(fs::path pipes_dir,
                                                                   std::function<bool(TombstoneMap&)> change) {
  co_return co_await update_map<TombstoneMap>(pipes_dir / kTombstonesFile, tombstone_file("update_tombstones"),
                                              std::move(change));
}

boost::asio::awaitable<PipeRegistryResult<void>> update_local_overrides(fs::path pipes_dir,
                                                                        std::function<bool(LocalOverrides&)> change) {
  co_return co_await update_map<LocalOverrides>(pipes_dir / kLocalOverridesFile,
                                                overrides_file("update_local_overrides"), std::move(change));
}

boost::asio::awaitable<PipeRegistryResult<void>> write_tombstones(fs::path pipes_dir, TombstoneMap map) {
  std::function<bool(TombstoneMap&)> replace = [&map](TombstoneMap& current) {
    current = std::move(map);
    return true;
  };
  co_return co_await update_map<TombstoneMap>(pipes_dir / kTombstonesFile, tombstone_file("write_tombstones"),
                                              std::move(replace));
}

boost::asio::awaitable<PipeRegistryResult<void>> write_local_overrides(fs::path pipes_dir, LocalOverrides map) {
  std::function<bool(LocalOverrides&)> replace = [&map](LocalOverrides& current) {
    current = std::move(map);
    return true;
  };
  co_return co_await update_map<LocalOverrides>(pipes_dir / kLocalOverridesFile,
                                                overrides_file("write_local_overrides"), std::move(replace));
}

boost::asio::awaitable<PipeRegistryResult<void>> remove_tombstone(fs::path pipes_dir, std::string name) {
  if (auto bad = check_pipe_name(name, "remove_tombstone")) co_return std::unexpected(std::move(*bad));
  std::function<bool(TombstoneMap&)> drop = [&name](TombstoneMap& map) { return map.erase(name) > 0; };
  co_return co_await update_map<TombstoneMap>(pipes_dir / kTombstonesFile, tombstone_file("remove_tombstone"),
                                              std::move(drop));
}

boost::asio::awaitable<PipeRegistryResult<void>> save_local_override(fs::path pipes_dir, std::string name,
                                                                     bool enabled) {
  if (auto bad = check_pipe_name(name, "save_local_override")) co_return std::unexpected(std::move(*bad));
  std::function<bool(LocalOverrides&)> set = [&name, enabled](LocalOverrides& map) {
    map[name] = enabled;
    return true;
  };
  co_return co_await update_map<LocalOverrides>(pipes_dir / kLocalOverridesFile, overrides_file("save_local_override"),
                                                std::move(set));
}

PipeRegistryResult<void> write_pipe_file_atomic(const fs::path& path, std::string_view bytes) {
  auto fail = [](std::string message, std::error_code cause = {}) {
    return std::unexpected(
        PipeRegistryError::make(PipeRegistryErrorKind::io, "write_file_atomic", std::move(message), cause));
  };
  if (path.empty() || !path.has_filename())
    return fail(fmt::format("cannot determine parent dir of {}", path.string()));
  auto err = core::write_file_atomic(path, bytes);
  if (!err) return {};
  switch (err->step) {
    case core::AtomicStep::create_temp:
      if (err->code == std::errc::file_exists) return fail("too many temporary files exist", err->code);
      return fail(fmt::format("creating a temporary file beside {}", path.string()), err->code);
    case core::AtomicStep::rename:
      return fail(fmt::format("failed to persist temporary file: {}", err->code.message()), err->code);
    case core::AtomicStep::sync_dir:
      return fail(fmt::format("syncing the folder of {}", path.string()), err->code);
    default:
      return fail(fmt::format("writing a temporary file beside {}", path.string()), err->code);
  }
}

fs::path corrupt_aside_path(const fs::path& file) {
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = (now - secs).count();
  fs::path aside = file;
  // fmt 9 formats a time point in the local zone: the UTC fields come from gmtime.
  aside +=
      fmt::format(".corrupt-{:%Y%m%dT%H%M%S}.{:03}Z", fmt::gmtime(std::chrono::system_clock::to_time_t(secs)), millis);
  return aside;
}

}  // namespace vistrel::pipes
