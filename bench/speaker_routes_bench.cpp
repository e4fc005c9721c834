// audio_speaker_routes_bench [--rounds 11], the speaker routes' part: the unnamed list, the
// similar list and a reassignment over 100 speakers of 50 voices each, through the database
// manager and as the same statements on a bare sqlite3 connection to the same file,
// alternating which side goes first, medians; "speaker routes ours/raw: X" (target <= 1.2).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/db/speaker_edits.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "audio_speaker_routes_parts.hpp"
#include "bare_sqlite.hpp"
#include "bench_db.hpp"
#include "bench_timing.hpp"

namespace {

namespace db = vistrel::db;
using vistrel::bench::cpu_seconds;
using vistrel::bench::median;
using vistrel::bench::seconds;
using Bare = db::bench::BareStatement;

constexpr int kSpeakers = 100;
constexpr int kVoicesPerSpeaker = 50;
constexpr int kChunks = 2000;
constexpr int kWordsPerChunk = 5;
constexpr std::int64_t kStart = 1'700'000'000;
const std::string kTargetName = "person 0";  // speaker 1

std::vector<float> unit_voice(std::mt19937& rng) {
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  std::vector<float> v(512);
  float n = 0;
  for (auto& x : v) {
    x = gauss(rng);
    n += x * x;
  }
  for (auto& x : v) x /= std::sqrt(n);
  return v;
}

// 100 speakers (every fourth named, the others with an empty or no name), 50 voices each
// jittered around a voice of its own (no two speakers near each other), and 2000 local chunks
// of five transcriptions by random speakers.
bool seed(sqlite3* c) {
  using db::bench::sqlite_ok;
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  std::mt19937 rng(9);
  sqlite3_stmt* sp = nullptr;
  sqlite3_stmt* se = nullptr;
  sqlite3_stmt* ch = nullptr;
  sqlite3_stmt* tr = nullptr;
  sqlite3_prepare_v2(c, "INSERT INTO speakers (name) VALUES (?1)", -1, &sp, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)", -1, &se,
                     nullptr);
  sqlite3_prepare_v2(c, db::bench::kInsertTranscribedChunk, -1, &ch, nullptr);
  sqlite3_prepare_v2(
      c,
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
      "is_input_device, speaker_id, start_time, end_time) VALUES (?1, ?2, ?3, ?4, 'mic', 1, ?5, ?6, ?7)",
      -1, &tr, nullptr);
  bool good = sp && se && ch && tr;
  std::normal_distribution<float> jitter(0.0F, 0.02F);
  for (int s = 0; good && s < kSpeakers; ++s) {
    const std::string name = fmt::format("person {}", s);
    if (s % 4 == 0) {
      sqlite3_bind_text(sp, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    } else if (s % 4 == 1) {
      sqlite3_bind_text(sp, 1, "", -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(sp, 1);
    }
    good = sqlite_ok(sqlite3_step(sp), c, "insert speaker");
    sqlite3_reset(sp);
    const auto id = sqlite3_last_insert_rowid(c);
    const auto centre = unit_voice(rng);
    for (int k = 0; good && k < kVoicesPerSpeaker; ++k) {
      auto v = centre;
      for (auto& x : v) x += jitter(rng);
      sqlite3_bind_blob(se, 1, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
      sqlite3_bind_int64(se, 2, id);
      good = sqlite_ok(sqlite3_step(se), c, "insert voice");
      sqlite3_reset(se);
    }
  }
  std::uniform_int_distribution<int> speaker_of(1, kSpeakers);
  for (int k = 0; good && k < kChunks; ++k) {
    const std::int64_t t = kStart + static_cast<std::int64_t>(k) * kWordsPerChunk;
    const std::string path = fmt::format("/data/audio/chunk_{}.mp4", k);
    const std::string when = db::format_db_timestamp(db::UtcTime{std::chrono::seconds(t)});
    sqlite3_bind_text(ch, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ch, 2, when.c_str(), -1, SQLITE_TRANSIENT);
    good = sqlite_ok(sqlite3_step(ch), c, "insert chunk");
    sqlite3_reset(ch);
    const auto chunk = sqlite3_last_insert_rowid(c);
    const int speaker = speaker_of(rng);
    for (int i = 0; good && i < kWordsPerChunk; ++i) {
      const std::string at = db::format_db_timestamp(db::UtcTime{std::chrono::seconds(t + i)});
      const std::string text = fmt::format("row {} of chunk {}", i, k);
      sqlite3_bind_int64(tr, 1, chunk);
      sqlite3_bind_int(tr, 2, i);
      sqlite3_bind_text(tr, 3, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(tr, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(tr, 5, i == 4 ? speaker_of(rng) : speaker);
      sqlite3_bind_double(tr, 6, i);
      sqlite3_bind_double(tr, 7, i + 1.0);
      good = sqlite_ok(sqlite3_step(tr), c, "insert transcription");
      sqlite3_reset(tr);
    }
  }
  for (auto* st : {sp, se, ch, tr}) sqlite3_finalize(st);
  good = sqlite_ok(sqlite3_exec(c, good ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), c, "commit") && good;
  return good && sqlite_ok(sqlite3_exec(c, "ANALYZE", nullptr, nullptr, nullptr), c, "analyze");
}

// The reassignment's statements on the bare connection, doing what the manager does.
class BareReassign {
 public:
  explicit BareReassign(sqlite3* c)
      : c_(c),
        earlier_(c, sql().earlier_speaker),
        target_(c, sql().target_by_name),
        insert_(c, sql().insert_named),
        assignments_(c, sql().chunk_assignments),
        move_(c, sql().move_chunk),
        one_(c, sql().one_embedding),
        give_(c, sql().give_embedding),
        overlap_(c, sql().voice_overlap),
        count_(c, db::detail::speaker_query_statements().count_embeddings),
        unreferenced_(c, sql().unreferenced),
        delete_(c, db::detail::speaker_query_statements().delete_speaker) {}

  // The number of near speakers found (none are absorbed in this data).
  std::size_t run(std::int64_t chunk, const std::string& name) {
    exec("BEGIN IMMEDIATE");
    const auto first = earlier_.int_rows(chunk);
    if (first.empty()) {
      exec("ROLLBACK");
      return 0;
    }
    const std::optional<std::int64_t> earlier = first[0][0];
    std::int64_t target = 0;
    if (auto t = target_.int_rows(name); !t.empty()) {
      target = t[0][0].value_or(0);
    } else {
      insert_.run(name);
      target = sqlite3_last_insert_rowid(c_);
    }
    sink_ += assignments_.int_rows(chunk).size();
    move_.run(target, chunk);
    if (earlier) {
      if (auto v = one_.int_rows(*earlier); !v.empty()) give_.run(target, v[0][0].value_or(0));
    }
    exec("COMMIT");
    std::size_t near = 0;
    for (const auto& row : overlap_.int_rows(target, db::ABSORB_DISTANCE)) {
      const db::SimilarSpeakerCandidate cand{row[0].value_or(0), row[1].value_or(0), row[2].value_or(0)};
      if (db::passes_absorb_ratio(cand)) ++near;
    }
    if (earlier && *earlier != target) {
      exec("BEGIN IMMEDIATE");
      if (count_.int_rows(*earlier)[0][0].value_or(0) == 0 && unreferenced_.int_rows(*earlier)[0][0].value_or(0) != 0)
        delete_.run(*earlier);
      exec("COMMIT");
    }
    return near;
  }
  std::size_t sink() const { return sink_; }

 private:
  static const db::detail::SpeakerEditStatements& sql() { return db::detail::speaker_edit_statements(); }
  void exec(const char* s) { sqlite3_exec(c_, s, nullptr, nullptr, nullptr); }

  sqlite3* c_;
  Bare earlier_, target_, insert_, assignments_, move_, one_, give_, overlap_, count_, unreferenced_, delete_;
  std::size_t sink_ = 0;
};

template <class T>
T checked(std::expected<db::DbResult<T>, vistrel::runtime::RuntimeError> r, const char* what) {
  if (!r || !*r) {
    fmt::print(stderr, "{}: {}\n", what, !r ? r.error().to_string() : r->error().to_string());
    std::exit(1);
  }
  return std::move(**r);
}

// One run's wall time and the process's CPU time over it.
struct Cost {
  double wall = 0, cpu = 0;
};
template <class F>
Cost cost(F&& f) {
  Cost c;
  c.wall = seconds([&] { c.cpu = cpu_seconds(f); });
  return c;
}

// Both sides' costs, ours first in even rounds and the bare side first in odd ones, so neither
// always finds the caches the other warmed.
template <class O, class B>
std::pair<Cost, Cost> in_turn(int round, O&& ours, B&& bare) {
  if (round % 2 == 0) {
    const Cost o = cost(ours);
    return {o, cost(bare)};
  }
  const Cost b = cost(bare);
  return {cost(ours), b};
}

struct Query {
  const char* name;
  std::vector<double> ours, raw, ours_cpu, raw_cpu;
  void keep(Cost o, Cost r) {
    ours.push_back(o.wall);
    raw.push_back(r.wall);
    ours_cpu.push_back(o.cpu);
    raw_cpu.push_back(r.cpu);
  }
};

}  // namespace

int vistrel::bench::speaker_routes_part(int argc, char** argv) {
  int rounds = 11;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  const vistrel::bench::BenchFolder folder("speaker-routes-bench");
  const std::string path = folder.db_path();

  auto runtime = vistrel::runtime::Runtime::create({});
  if (!runtime) {
    fmt::print(stderr, "runtime: {}\n", runtime.error().to_string());
    return 1;
  }
  auto& R = **runtime;
  auto opened = R.block_on(db::DatabaseManager::open(path));
  if (!opened || !*opened) {
    fmt::print(stderr, "open failed\n");
    return 1;
  }
  // The settings the manager's connections run with, so both sides read alike.
  sqlite3* raw = db::bench::open_bare_sqlite(
      path,
      "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -64000; PRAGMA temp_store = MEMORY; PRAGMA foreign_keys = ON");
  if (raw == nullptr || !seed(raw)) return 1;
  // Opened again after the seeding: a connection reads the planner's statistics when it opens,
  // and those opened before the ANALYZE would plan without them.
  (void)R.block_on((**opened)->close());
  opened = R.block_on(db::DatabaseManager::open(path));
  if (!opened || !*opened) {
    fmt::print(stderr, "reopen failed\n");
    return 1;
  }
  auto m = **opened;
  fmt::print("speaker routes: {} speakers x {} voices, {} transcriptions\n", kSpeakers, kVoicesPerSpeaker,
             kChunks * kWordsPerChunk);

  const std::string unnamed_sql = db::detail::unnamed_speakers_sql(0);
  Bare raw_unnamed(raw, unnamed_sql);
  Bare raw_similar(raw, db::detail::speaker_query_statements().similar_speakers);
  BareReassign raw_reassign(raw);

  std::vector<Query> q = {
      {"get_unnamed_speakers (20)", {}, {}}, {"get_similar_speakers (10)", {}, {}}, {"reassign_speaker", {}, {}}};
  std::size_t sink = 0;
  // A write through one connection empties the page cache of every other connection of the
  // file, so the lists are measured in a pass of their own before the writes. One warm-up round
  // (r = -1), then the measured ones; each alternates its two sides.
  for (int r = -1; r < rounds; ++r) {
    const std::int64_t reference = 2 + (r + 1) % 5;
    auto ours_unnamed = [&] {
      sink += checked(R.block_on(m->get_unnamed_speakers(20, 0, std::nullopt)), "unnamed").size();
    };
    auto raw_unnamed_run = [&] { sink += raw_unnamed.run(std::int64_t{20}, std::int64_t{0}); };
    auto ours_similar = [&] {
      sink += checked(R.block_on(db::get_similar_speakers(*m, reference, 10)), "similar").size();
    };
    auto raw_similar_run = [&] { sink += raw_similar.run(reference, db::kSimilarSpeakerDistance, std::int64_t{10}); };
    const auto [ou, ru] = in_turn(r, ours_unnamed, raw_unnamed_run);
    const auto [os, rs] = in_turn(r, ours_similar, raw_similar_run);
    if (r >= 0) {
      q[0].keep(ou, ru);
      q[1].keep(os, rs);
    }
  }
  // A fresh chunk per side and round; the target gains one voice a run on either side.
  std::int64_t chunk = 1;
  for (int r = -1; r < rounds; ++r) {
    const std::int64_t ours_chunk = chunk++;
    const std::int64_t raw_chunk = chunk++;
    auto ours = [&] {
      sink += checked(R.block_on(m->reassign_speaker(ours_chunk, kTargetName, true)), "reassign").embeddings_moved;
    };
    auto bare = [&] { sink += raw_reassign.run(raw_chunk, kTargetName); };
    const auto [o, b] = in_turn(r, ours, bare);
    if (r >= 0) q[2].keep(o, b);
  }

  double ours_total = 0, raw_total = 0, ours_cpu = 0, raw_cpu = 0;
  for (const auto& x : q) {
    const double o = median(x.ours);
    const double b = median(x.raw);
    ours_total += o;
    raw_total += b;
    ours_cpu += median(x.ours_cpu);
    raw_cpu += median(x.raw_cpu);
    fmt::print("  {:<28} ours {:8.3f} ms  raw {:8.3f} ms  ratio {:.2f}  (process CPU ratio {:.2f})\n", x.name, o * 1e3,
               b * 1e3, o / b, median(x.ours_cpu) / median(x.raw_cpu));
  }
  fmt::print("speaker routes ours/raw: {:.2f} (sum of wall-time medians {:.1f} ms / {:.1f} ms; target <= 1.2)\n",
             ours_total / raw_total, ours_total * 1e3, raw_total * 1e3);
  fmt::print("speaker routes ours/raw process CPU time: {:.2f} ({:.1f} ms / {:.1f} ms)\n", ours_cpu / raw_cpu,
             ours_cpu * 1e3, raw_cpu * 1e3);
  sqlite3_close(raw);
  (void)R.block_on(m->close());
  if (sink == 12345 + raw_unnamed.sink() + raw_reassign.sink()) std::puts("");
  return 0;
}
