#include "vistrel/connections/sync_files.hpp"

#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::connections {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vistrel_core::connections::sync";

fs::path tombstones_path(const fs::path& data_dir) { return data_dir / kTombstonesFile; }
fs::path highwater_path(const fs::path& data_dir) { return data_dir / kGenHighwaterFile; }

// The map of a tombstone file's text, or the reason it is not an object of texts.
std::expected<TombstoneMap, std::string> parse_tombstones(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", doc->type_name()));
  TombstoneMap map;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string at `{}`", value.type_name(), key));
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

// A damaged file counts as empty (and says so), so the next change rewrites it whole.
TombstoneMap tombstones_or_empty(const fs::path& path, const std::optional<std::string>& text) {
  if (!text) return {};
  auto map = parse_tombstones(*text);
  if (map) return std::move(*map);
  log::error(kTarget, "connection sync: tombstones file corrupt {}: {}", path.string(), map.error());
  return {};
}

GenHighwaterMap parse_highwater(const std::optional<std::string>& text) {
  if (!text) return {};
  auto doc = core::parse_json(*text);
  if (!doc || !doc->is_object()) return {};
  GenHighwaterMap map;
  for (const auto& [key, value] : doc->items()) {
    if (value.is_number_unsigned()) {
      map.emplace(key, value.get<std::uint64_t>());
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      map.emplace(key, static_cast<std::uint64_t>(value.get<std::int64_t>()));
    } else {
      return {};
    }
  }
  return map;
}

template <class Map>
std::expected<std::string, std::string> serialize(const Map& map) {
  try {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [key, value] : map) doc[key] = value;
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string write_error_text(const fs::path& path, const core::AtomicWriteError& e) {
  const std::string reason = e.code.message();
  switch (e.step) {
    case core::AtomicStep::create_temp:
    case core::AtomicStep::write:
      return fmt::format("write tmp {}: {}", path.string(), reason);
    case core::AtomicStep::rename:
    case core::AtomicStep::sync_dir:
      return fmt::format("rename {}: {}", path.string(), reason);
    case core::AtomicStep::lock:
      return fmt::format("lock {}: {}", path.string(), reason);
    case core::AtomicStep::read:
      return fmt::format("read {}: {}", path.string(), reason);
  }
  return e.to_string();
}

// One locked change of a map file. `change` edits the map and says whether to write it.
// (std::function parameters: GCC 12 mishandles closure temporaries in co_await expressions.)
template <class Map>
boost::asio::awaitable<std::expected<void, std::string>> change_map(
    fs::path path, std::function<Map(const std::optional<std::string>&)> parse, std::function<bool(Map&)> change) {
  std::optional<std::string> serialize_error;
  auto edit = [&](std::optional<std::string> current) -> std::optional<std::string> {
    Map map = parse(current);
    if (!change(map)) return std::nullopt;
    auto text = serialize(map);
    if (!text) {
      serialize_error = text.error();
      return std::nullopt;
    }
    return std::move(*text);
  };
  auto failed = co_await core::update_file_locked(path, edit);
  if (serialize_error) co_return std::unexpected("serialize: " + *serialize_error);
  if (failed) co_return std::unexpected(write_error_text(path, *failed));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> change_tombstones(const fs::path& data_dir,
                                                                           std::function<bool(TombstoneMap&)> change) {
  const fs::path path = tombstones_path(data_dir);
  std::function<TombstoneMap(const std::optional<std::string>&)> parse =
      [path](const std::optional<std::string>& text) { return tombstones_or_empty(path, text); };
  co_return co_await change_map<TombstoneMap>(path, std::move(parse), std::move(change));
}

}  // namespace

TombstoneMap load_connection_tombstones(const fs::path& data_dir) {
  const fs::path path = tombstones_path(data_dir);
  auto file = core::read_whole_file(path);
  if (file.error) return {};
  return tombstones_or_empty(path, file.bytes);
}

boost::asio::awaitable<std::expected<void, std::string>> save_connection_tombstones(fs::path data_dir,
                                                                                    TombstoneMap map) {
  const fs::path path = tombstones_path(data_dir);
  // The whole map replaces whatever the file holds, so its current text is not even parsed.
  auto keep_nothing = [](const std::optional<std::string>&) { return TombstoneMap{}; };
  auto replace = [&map](TombstoneMap& m) {
    m = std::move(map);
    return true;
  };
  co_return co_await change_map<TombstoneMap>(path, keep_nothing, replace);
}

boost::asio::awaitable<void> connection_tombstone_add(fs::path data_dir, std::string key) {
  const std::string now = db::now_db_timestamp();
  auto r = co_await change_tombstones(data_dir, [&](TombstoneMap& map) {
    map[key] = now;
    return true;
  });
  if (!r) log::warn(kTarget, "connection sync: failed to record tombstone for {}: {}", key, r.error());
}

boost::asio::awaitable<void> connection_tombstone_clear(fs::path data_dir, std::string key) {
  auto r = co_await change_tombstones(data_dir, [&](TombstoneMap& map) { return map.erase(key) > 0; });
  if (!r) log::warn(kTarget, "connection sync: failed to clear tombstone for {}: {}", key, r.error());
}

boost::asio::awaitable<void> clear_applied_tombstones(fs::path data_dir, std::vector<std::string> delete_local_keys) {
  if (delete_local_keys.empty()) co_return;
  auto r = co_await change_tombstones(data_dir, [&](TombstoneMap& map) {
    bool removed = false;
    for (const auto& key : delete_local_keys) removed = map.erase(key) > 0 || removed;
    return removed;
  });
  if (!r) log::warn(kTarget, "connection sync: failed to clear tombstones: {}", r.error());
}

GenHighwaterMap load_oauth_gen_highwater(const fs::path& data_dir) {
  auto file = core::read_whole_file(highwater_path(data_dir));
  if (file.error) return {};
  return parse_highwater(file.bytes);
}

std::uint64_t oauth_gen_highwater_get(const fs::path& data_dir, const std::string& key) {
  const auto map = load_oauth_gen_highwater(data_dir);
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

boost::asio::awaitable<void> oauth_gen_highwater_update(fs::path data_dir, std::string key, std::uint64_t gen) {
  if (gen == 0) co_return;
  auto raise = [&](GenHighwaterMap& map) {
    auto& current = map[key];
    if (current >= gen) return false;
    current = gen;
    return true;
  };
  auto r = co_await change_map<GenHighwaterMap>(highwater_path(data_dir), parse_highwater, raise);
  if (!r) {
    if (r.error().starts_with("serialize: "))
      log::warn(kTarget, "connection sync: serialize oauth gen high-water: {}", r.error().substr(11));
    else
      log::warn(kTarget, "connection sync: failed to persist oauth gen high-water for {}: {}", key, r.error());
  }
}

}  // namespace vistrel::connections
