#include "vistrel/engine/routes/search.hpp"

#include <map>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "vistrel/core/ffmpeg/child_gate.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/siphash.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/queries.hpp"
#include "vistrel/engine/api/enums.hpp"
#include "vistrel/engine/routes/shaping.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "privacy_page.hpp"

namespace vistrel::engine::routes::search {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::search";
constexpr std::string_view kTimeoutMessage =
    "search query timed out after 30s \xE2\x80\x94 try a narrower time range or add filters";

// ---- cache key bytes ----
void put_u64(std::string& k, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) k.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u32(std::string& k, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) k.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& k, std::string_view s) {
  k.append(s);
  k.push_back(static_cast<char>(0xFF));
}
void put_flag(std::string& k, bool b) { k.push_back(b ? 1 : 0); }
std::int64_t whole_seconds(api::Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}
template <class T, class F>
void put_opt(std::string& k, const std::optional<T>& v, F&& put) {
  put_u64(k, v ? 1 : 0);
  if (v) put(*v);
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>)
    return fmt::format("Some({:?})", *v);
  else if constexpr (std::is_same_v<T, bool>)
    return *v ? "Some(true)" : "Some(false)";
  else if constexpr (std::is_same_v<T, api::Instant>)
    return fmt::format("Some({})", whole_seconds(*v));
  else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>)
    return fmt::format("Some({})", fmt::join(*v, ","));
  else
    return fmt::format("Some({})", *v);
}

std::optional<std::int64_t> to_i64(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*v, static_cast<std::uint64_t>(INT64_MAX)));
}

db::SearchParams search_params(const api::SearchQuery& q) {
  db::SearchParams p;
  p.query = q.q.value_or("");
  p.content_type = q.content_type;
  p.limit = q.limit;
  p.offset = q.offset;
  p.start_time = q.start_time;
  p.end_time = q.end_time;
  p.app_name = q.app_name;
  p.window_name = q.window_name;
  p.min_length = to_i64(q.min_length);
  p.max_length = to_i64(q.max_length);
  p.speaker_ids = q.speaker_ids;
  p.frame_name = q.frame_name;
  p.browser_url = q.browser_url;
  p.focused = q.focused;
  p.on_screen = q.on_screen;
  p.speaker_name = q.speaker_name;
  p.device_name = q.device_name;
  p.machine_id = q.machine_id;
  p.tags = q.tags.value_or(std::vector<std::string>{});
  return p;
}

db::CountParams count_params(const api::SearchQuery& q) {
  db::CountParams p;
  p.query = q.q.value_or("");
  p.content_type = q.content_type;
  p.start_time = q.start_time;
  p.end_time = q.end_time;
  p.app_name = q.app_name;
  p.window_name = q.window_name;
  p.min_length = to_i64(q.min_length);
  p.max_length = to_i64(q.max_length);
  p.speaker_ids = q.speaker_ids;
  p.frame_name = q.frame_name;
  p.browser_url = q.browser_url;
  p.focused = q.focused;
  p.on_screen = q.on_screen;
  p.speaker_name = q.speaker_name;
  p.tags = q.tags.value_or(std::vector<std::string>{});
  return p;
}

struct QueryResults {
  std::optional<db::DbResult<std::vector<db::SearchResult>>> rows;
  std::optional<db::DbResult<std::int64_t>> total;
};

asio::awaitable<void> run_search(const SearchBackend& b, const db::SearchParams& p, QueryResults& out) {
  auto r = co_await b.search(p);
  out.rows.emplace(std::move(r));
}
asio::awaitable<void> run_count(const SearchBackend& b, const db::CountParams& p, QueryResults& out) {
  auto r = co_await b.count(p);
  out.total.emplace(std::move(r));
}

// Both queries at once; the first failure stops the other.
asio::awaitable<void> run_both(const SearchBackend& b, const db::SearchParams& sp, const db::CountParams& cp,
                               QueryResults& out) {
  if (b.search_and_count) {
    auto both = co_await b.search_and_count(sp, cp);
    if (!both) {
      out.rows.emplace(std::unexpected(std::move(both.error())));
      co_return;
    }
    out.rows.emplace(std::move(both->first));
    out.total.emplace(both->second);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, run_search(b, sp, out), asio::deferred),
                                                       asio::co_spawn(ex, run_count(b, cp, out), asio::deferred));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, e1, e2] = co_await std::move(waiting);
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

asio::awaitable<void> extract_into(std::string path, std::int64_t offset,
                                   std::optional<std::expected<std::string, std::string>>& out) {
  auto r = co_await extract_frame_base64(std::move(path), offset);
  out.emplace(std::move(r));
}

// Every screen-text item gets its image, or none does.
asio::awaitable<void> attach_frames(std::vector<api::ContentItem>& items) {
  log::debug(kTarget, "extracting frames for ocr content");
  std::vector<std::size_t> idx;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (std::holds_alternative<api::OCRContent>(items[i])) idx.push_back(i);
  if (idx.empty()) co_return;
  std::vector<std::optional<std::expected<std::string, std::string>>> results(idx.size());
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t k = 0; k < idx.size(); ++k) {
    const auto& o = std::get<api::OCRContent>(items[idx[k]]);
    ops.push_back(asio::co_spawn(ex, extract_into(o.file_path, o.offset_index, results[k]), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(waiting);
  (void)order;
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  for (auto& r : results) {
    if (!r || !*r) {
      log::warn(kTarget, "failed to extract some frames: {}", r ? r->error() : std::string("not run"));
      co_return;
    }
  }
  for (std::size_t k = 0; k < idx.size(); ++k) std::get<api::OCRContent>(items[idx[k]]).frame = std::move(**results[k]);
}

api::CloudSearchMetadata cloud_note(const api::SearchQuery& q) {
  // No cloud sync manager exists in this build: the switched-on flag is off.
  api::CloudSearchMetadata m;
  m.cloud_has_relevant_data = q.start_time.has_value() && q.end_time.has_value();
  m.cloud_search_available = false;
  m.status = api::CloudSearchStatus::disabled;
  m.cloud_query_hint = std::nullopt;
  return m;
}

void send_event(const api::SearchQuery& q, std::int64_t total) {
  if (!analytics::enabled()) return;
  nlohmann::json props = {
      {"query_length", static_cast<std::uint64_t>(q.q ? q.q->size() : 0)},
      {"content_type", std::string(api::display_name(q.content_type))},
      {"has_date_filter", q.start_time.has_value() || q.end_time.has_value()},
      {"has_app_filter", q.app_name.has_value()},
      {"result_count", total},
      {"limit", q.limit},
      {"offset", q.offset},
  };
  analytics::capture_event("search_performed", std::move(props));
}

}  // namespace

std::string search_cache_key_bytes(const api::SearchQuery& q) {
  std::string k;
  k.reserve(128);
  auto text = [&](const std::string& s) { put_text(k, s); };
  auto u64 = [&](std::uint64_t v) { put_u64(k, v); };
  auto secs = [&](api::Instant t) { put_u64(k, static_cast<std::uint64_t>(whole_seconds(t))); };
  auto flag = [&](bool b) { put_flag(k, b); };
  put_opt(k, q.q, text);
  put_u32(k, q.limit);
  put_u32(k, q.offset);
  put_text(k, api::display_name(q.content_type));
  put_opt(k, q.start_time, secs);
  put_opt(k, q.end_time, secs);
  put_opt(k, q.app_name, text);
  put_opt(k, q.window_name, text);
  put_opt(k, q.frame_name, text);
  put_opt(k, q.min_length, u64);
  put_opt(k, q.max_length, u64);
  put_opt(k, q.speaker_ids, [&](const std::vector<std::int64_t>& ids) {
    put_u64(k, ids.size());
    for (auto id : ids) put_u64(k, static_cast<std::uint64_t>(id));
  });
  put_opt(k, q.focused, flag);
  put_opt(k, q.on_screen, flag);
  put_opt(k, q.browser_url, text);
  put_opt(k, q.speaker_name, text);
  put_flag(k, q.include_cloud);
  put_opt(k, q.max_content_length, u64);
  put_opt(k, q.device_name, text);
  put_opt(k, q.machine_id, text);
  put_flag(k, q.filter_pii);
  put_opt(k, q.tags, [&](const std::vector<std::string>& tags) {
    put_u64(k, tags.size());
    for (const auto& t : tags) put_text(k, t);
  });
  return k;
}

std::uint64_t search_cache_key(const api::SearchQuery& q) {
  std::string k = search_cache_key_bytes(q);
  return core::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()));
}

void fold_accessibility_items(std::vector<api::ContentItem>& items) {
  std::map<std::pair<std::int64_t, std::string>, std::size_t> first_ocr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto* o = std::get_if<api::OCRContent>(&items[i]))
      first_ocr.try_emplace({whole_seconds(o->timestamp), o->app_name}, i);
  }
  if (first_ocr.empty()) return;
  std::vector<std::size_t> original_len(items.size(), 0);
  for (auto& [key, i] : first_ocr) original_len[i] = std::get<api::OCRContent>(items[i]).text.size();
  std::vector<bool> remove(items.size(), false);
  std::vector<std::pair<std::size_t, std::string>> replacements;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* u = std::get_if<api::UiContent>(&items[i]);
    if (!u) continue;
    auto it = first_ocr.find({whole_seconds(u->timestamp), u->app_name});
    if (it == first_ocr.end()) continue;
    remove[i] = true;
    if (u->text.size() > original_len[it->second]) replacements.emplace_back(it->second, u->text);
  }
  for (auto& [i, text] : replacements) std::get<api::OCRContent>(items[i]).text = std::move(text);
  std::vector<api::ContentItem> kept;
  kept.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!remove[i]) kept.push_back(std::move(items[i]));
  items = std::move(kept);
}

asio::awaitable<std::expected<std::string, std::string>> extract_frame_base64(std::string file_path,
                                                                              std::int64_t offset_index) {
  auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) co_return std::unexpected(std::string("failed to find ffmpeg path"));
  // The offset is a frame index: the seek time comes from the chunk's own frame rate.
  VISTREL_CO_TRY(auto timing, co_await video_utils::probe_video_timing(file_path, ffmpeg->string()));
  std::string seek = video_utils::seek_text(video_utils::frame_seek_seconds(offset_index, timing));
  log::debug("vistrel_engine::video_utils", "extracting frame from {} at offset {}", file_path, seek);
  core::Command cmd(ffmpeg->string());
  cmd.args({"-ss", seek, "-i", file_path, "-vf", "scale=iw*0.75:ih*0.75", "-vframes", "1", "-f", "image2pipe", "-c:v",
            "mjpeg", "-q:v", "10", "-"});
  log::debug(kTarget,
             "ffmpeg command: {} -ss {} -i {} -vf scale=iw*0.75:ih*0.75 -vframes 1 -f image2pipe -c:v mjpeg "
             "-q:v 10 -",
             ffmpeg->string(), seek, file_path);
  auto out = co_await core::ffmpeg::run_ffmpeg_child(std::move(cmd));
  if (!out) co_return std::unexpected(out.error().to_string());
  if (!out->status.success()) {
    log::info(kTarget, "ffmpeg error: {}", out->stderr_data);
    co_return std::unexpected(fmt::format("ffmpeg process failed: {}", out->stderr_data));
  }
  if (out->stdout_data.empty()) co_return std::unexpected(std::string("failed to extract frame: no data received"));
  co_return base64(out->stdout_data);
}

asio::awaitable<api::HandlerResult<api::SearchResponse>> search(api::SearchQuery query,
                                                                std::shared_ptr<server::AppState> state,
                                                                std::optional<CallerPipePrivacy> pipe,
                                                                SearchOptions options) {
  if (pipe && pipe->privacy_filter) query.filter_pii = true;
  log::debug(kTarget,
             "received search request: query='{}', content_type={}, limit={}, offset={}, start_time={}, end_time={}, "
             "app_name={}, window_name={}, min_length={}, max_length={}, speaker_ids={}, frame_name={}, "
             "browser_url={}, focused={}",
             query.q.value_or(""), api::display_name(query.content_type), query.limit, query.offset,
             opt_text(query.start_time), opt_text(query.end_time), opt_text(query.app_name),
             opt_text(query.window_name), opt_text(query.min_length), opt_text(query.max_length),
             opt_text(query.speaker_ids), opt_text(query.frame_name), opt_text(query.browser_url),
             opt_text(query.focused));

  std::string key_bytes = search_cache_key_bytes(query);
  const std::uint64_t key =
      core::siphash13(std::span(reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size()));
  std::shared_ptr<server::SearchCache> cache = state ? state->search_cache : nullptr;
  if (!query.include_frames && cache) {
    if (auto hit = cache->get(key_bytes); hit && *hit) {
      log::debug(kTarget, "search cache hit for key {}", key);
      co_return api::SearchResponse(**hit);
    }
  }

  SearchBackend backend;
  if (options.backend) {
    backend = *options.backend;
  } else {
    std::shared_ptr<db::DatabaseManager> dbm = state ? state->db : nullptr;
    if (!dbm)
      co_return std::unexpected(
          api::error_pair_with_status(500, "failed to perform search operations: database unavailable"));
    backend.search = [dbm](const db::SearchParams& p) { return dbm->search(p); };
    backend.count = [dbm](const db::CountParams& p) { return dbm->count_search_results(p); };
    backend.search_and_count = [dbm](const db::SearchParams& s, const db::CountParams& c) {
      return dbm->search_and_count(s, c);
    };
  }
  const db::SearchParams sp = search_params(query);
  const db::CountParams cp = count_params(query);
  QueryResults results;
  auto both = run_both(backend, sp, cp, results);
  auto waited = co_await runtime::timeout(options.deadline, std::move(both));
  if (!waited) {
    log::warn(kTarget, "search query timed out after 30s");
    co_return std::unexpected(api::error_pair_with_status(408, std::string(kTimeoutMessage)));
  }
  for (const db::DbError* err : {results.rows && !*results.rows ? &results.rows->error() : nullptr,
                                 results.total && !*results.total ? &results.total->error() : nullptr}) {
    if (!err) continue;
    std::string text = err->to_string();
    log::error(kTarget, "failed to perform search operations: {}", text);
    co_return std::unexpected(
        api::error_pair_with_status(500, fmt::format("failed to perform search operations: {}", text)));
  }
  const std::int64_t total = **results.total;

  std::vector<api::ContentItem> items;
  items.reserve((*results.rows)->size());
  std::optional<std::size_t> max_len;
  if (query.max_content_length) max_len = static_cast<std::size_t>(*query.max_content_length);
  for (const auto& row : **results.rows) {
    if (!keep_search_hit(row)) continue;
    items.push_back(search_hit_to_content_item(row, max_len));
  }
  fold_accessibility_items(items);

  if (query.filter_pii) {
    // Named first: a temporary built in the co_await expression is destroyed twice by g++ 12.
    std::shared_ptr<server::PrivacyFilterState> filter_state;
    if (state) filter_state = state->privacy_filter;
    auto refused = co_await filter_page(items, std::move(filter_state));
    if (refused) co_return std::unexpected(std::move(*refused));
  }
  if (query.include_frames) co_await attach_frames(items);

  log::debug(kTarget, "search completed: found {} results", total);
  send_event(query, total);
  api::SearchResponse resp;
  resp.data = std::move(items);
  resp.pagination = api::PaginationInfo{query.limit, query.offset, total};
  if (query.include_cloud) resp.cloud = cloud_note(query);
  if (!query.include_frames && cache)
    cache->insert(std::move(key_bytes), std::make_shared<const api::SearchResponse>(resp));
  co_return resp;
}

}  // namespace vistrel::engine::routes::search
