#include "vistrel/engine/calendar_speaker_id/dedup.hpp"

#include <set>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/calendar_speaker_id/names.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::calendar_speaker_id {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vistrel_engine::calendar_speaker_id";

bool blank(std::string_view name) { return db::trim_white_space(name).empty(); }

// The name before its first '@' (the whole name without one).
std::string_view local_part(std::string_view name) { return name.substr(0, name.find('@')); }

asio::awaitable<std::int64_t> sample_count(const db::DatabaseManager& db, std::int64_t id) {
  auto n = co_await db::count_speaker_embeddings(db, id);
  co_return n ? *n : 0;  // an unreadable count counts as none
}

}  // namespace

asio::awaitable<void> dedup_named_speaker(const db::DatabaseManager& db, std::int64_t speaker_id, std::string name) {
  auto similar = co_await db::get_similar_speakers(db, speaker_id, kSimilarLimit, kMergeDistance);
  if (!similar) {
    log::debug(kTarget, "speaker dedup: get_similar_speakers failed: {}", similar.error());
    co_return;
  }
  for (const auto& e : *similar) {
    if (blank(e.name) || !names_match_for_merge(name, e.name)) continue;
    const std::int64_t n = co_await sample_count(db, speaker_id);
    const std::int64_t m = co_await sample_count(db, e.id);
    // On equal counts the look-alike absorbs the newly named speaker.
    const std::int64_t keep = m < n ? speaker_id : e.id;
    const std::int64_t drop = m < n ? e.id : speaker_id;
    log::info(kTarget, "speaker dedup: merging {} into {} (same voice + name: '{}' ≈ '{}', samples {} vs {})", drop,
              keep, name, e.name, n, m);
    auto merged = co_await db::merge_speakers(db, keep, drop);
    if (!merged) log::warn(kTarget, "speaker dedup: merge failed: {}", merged.error());
    co_return;
  }
}

asio::awaitable<void> cleanup_speaker_aliases(const db::DatabaseManager& db) {
  auto rows = co_await db::list_named_speakers_with_centroids(db);
  if (!rows) {
    log::debug(kTarget, "speaker alias cleanup: failed to list named speakers: {}", rows.error());
    co_return;
  }
  std::set<std::int64_t> merged;
  for (const auto& s : *rows) {
    if (s.centroid.size() != db::kSpeakerCentroidBytes) continue;
    if (merged.contains(s.id)) continue;
    const std::string s_name = s.name.value_or("");
    auto similar = co_await db::get_similar_speakers(db, s.id, kSimilarLimit, kMergeDistance);
    if (!similar) {
      log::debug(kTarget, "speaker alias cleanup: failed to get similar speakers for {}: {}", s.id, similar.error());
      continue;
    }
    for (const auto& o : *similar) {
      if (merged.contains(s.id)) break;
      if (merged.contains(o.id) || blank(o.name) || !names_match_for_merge(s_name, o.name)) continue;
      const bool s_mail = looks_like_email(s_name);
      const bool o_mail = looks_like_email(o.name);
      bool keep_other = false;
      if (s_mail && !o_mail) {
        keep_other = true;
      } else if (o_mail && !s_mail) {
        keep_other = false;
      } else {
        const bool s_tag = local_part(s_name).find('+') != std::string_view::npos;
        const bool o_tag = local_part(o.name).find('+') != std::string_view::npos;
        keep_other = s_tag && !o_tag;
      }
      const std::string& preferred = keep_other ? o.name : s_name;
      const std::int64_t keep = keep_other ? o.id : s.id;
      const std::int64_t drop = keep_other ? s.id : o.id;
      log::info(kTarget, "speaker alias cleanup: merging {} into {} (same voice + alias: '{}' ≈ '{}')", drop, keep,
                s_name, o.name);
      auto done = co_await db::merge_speakers(db, keep, drop);
      if (!done) {
        log::warn(kTarget, "speaker alias cleanup: merge failed: {}", done.error());
        continue;
      }
      merged.insert(drop);
      auto renamed = co_await db::update_speaker_name(db, keep, preferred);
      if (!renamed) {
        log::debug(kTarget, "speaker alias cleanup: failed to preserve preferred name for {}: {}", keep,
                   renamed.error());
      }
    }
  }
}

}  // namespace vistrel::engine::calendar_speaker_id
