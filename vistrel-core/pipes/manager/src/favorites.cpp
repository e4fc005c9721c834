#include "vistrel/pipes/favorites.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/json_reader.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"

#include "bookkeeping_detail.hpp"

namespace vistrel::pipes {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "vistrel_core::pipes::favorites";

constexpr core::JsonFieldSpec kFields[] = {{"favorites", core::JsonFieldPresence::required}};
constexpr core::JsonRecordSpec kSpec{"FavoritesFile", kFields, false};

PipeRegistryError io_error(std::string message, std::error_code cause) {
  return PipeRegistryError::make(PipeRegistryErrorKind::io, "write_favorites", std::move(message), cause);
}

// The read-change-write cycle behind write_favorites and mark_favorite. `change` gets the
// current list (empty for a missing, unreadable or malformed file) and gives the list to write.
boost::asio::awaitable<PipeRegistryResult<std::vector<std::string>>> update_favorites(
    fs::path pipes_dir, std::function<std::vector<std::string>(std::vector<std::string>)> change) {
  const fs::path file = pipes_dir / kFavoritesFile;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) co_return std::unexpected(io_error(fmt::format("creating parent dir for {}", file.string()), ec));

  std::optional<PipeRegistryError> aside_error;
  std::vector<std::string> written;
  core::FileChange edit = [&](std::optional<std::string> current) -> std::optional<std::string> {
    std::vector<std::string> names;
    if (current) {
      auto parsed =
          core::is_valid_utf8(*current) ? parse_favorites(*current) : std::unexpected(std::string("not UTF-8 text"));
      if (parsed) {
        names = std::move(*parsed);
      } else {
        if (core::is_valid_utf8(*current))
          log::warn(kTarget, "favorites.json at {} is malformed, treating as empty: {}", file.string(), parsed.error());
        aside_error = detail::move_corrupt_aside(file, "write_favorites");
        if (aside_error) return std::nullopt;
      }
    }
    written = dedupe_names(change(std::move(names)));
    return serialize_favorites(written);
  };
  auto failed = co_await core::update_file_locked(file, edit);
  if (aside_error) co_return std::unexpected(std::move(*aside_error));
  if (failed) {
    const fs::path temp = pipes_dir / ".favorites.json.tmp";
    switch (failed->step) {
      case core::AtomicStep::rename:
      case core::AtomicStep::sync_dir:
        co_return std::unexpected(
            io_error(fmt::format("renaming {} \u2192 {}", temp.string(), file.string()), failed->code));
      case core::AtomicStep::create_temp:
      case core::AtomicStep::write:
        co_return std::unexpected(
            io_error(fmt::format("writing favorites tempfile at {}", temp.string()), failed->code));
      case core::AtomicStep::lock:
        co_return std::unexpected(io_error(fmt::format("locking {}", file.string()), failed->code));
      case core::AtomicStep::read:
        co_return std::unexpected(io_error(fmt::format("reading {}", file.string()), failed->code));
    }
  }
  co_return written;
}

}  // namespace

std::vector<std::string> dedupe_names(std::vector<std::string> names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (auto& name : names) {
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::string serialize_favorites(const std::vector<std::string>& names) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["favorites"] = nlohmann::ordered_json::array();
  for (const auto& n : names) doc["favorites"].push_back(n);
  return core::to_json_text_pretty(doc, core::JsonKeyOrder::as_stored);
}

std::expected<std::vector<std::string>, std::string> parse_favorites(std::string_view text) {
  core::JsonReader r(text);
  std::vector<std::string> names;
  auto read = core::read_json_record(r, kSpec, [&](core::JsonReader& reader, std::size_t) {
    return core::for_each_json_element(reader,
                                       [&](core::JsonReader& el, std::size_t) -> std::expected<void, core::JsonError> {
                                         auto s = el.read_string();
                                         if (!s) return std::unexpected(s.error());
                                         names.push_back(std::move(*s));
                                         return {};
                                       });
  });
  if (!read) return std::unexpected(read.error().to_string());
  if (auto end = r.finish(); !end) return std::unexpected(end.error().to_string());
  return names;
}

std::vector<std::string> read_favorites(const fs::path& pipes_dir) {
  const fs::path file = pipes_dir / kFavoritesFile;
  auto text = core::read_whole_file(file);
  if (text.error || !core::is_valid_utf8(text.bytes)) return {};
  auto names = parse_favorites(text.bytes);
  if (!names) {
    log::warn(kTarget, "favorites.json at {} is malformed, treating as empty: {}", file.string(), names.error());
    return {};
  }
  return dedupe_names(std::move(*names));
}

boost::asio::awaitable<PipeRegistryResult<void>> write_favorites(fs::path pipes_dir, std::vector<std::string> names) {
  std::function<std::vector<std::string>(std::vector<std::string>)> replace = [&names](std::vector<std::string>) {
    return names;
  };
  auto written = co_await update_favorites(std::move(pipes_dir), std::move(replace));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return PipeRegistryResult<void>{};
}

boost::asio::awaitable<PipeRegistryResult<std::vector<std::string>>> mark_favorite(fs::path pipes_dir, std::string name,
                                                                                   bool favorite) {
  if (auto bad = check_pipe_name(name, "mark_favorite")) co_return std::unexpected(std::move(*bad));
  std::function<std::vector<std::string>(std::vector<std::string>)> mark = [&name,
                                                                            favorite](std::vector<std::string> names) {
    auto it = std::find(names.begin(), names.end(), name);
    if (favorite && it == names.end()) names.push_back(name);
    if (!favorite && it != names.end()) names.erase(it);
    return names;
  };
  co_return co_await update_favorites(std::move(pipes_dir), std::move(mark));
}

}  // namespace vistrel::pipes
