// speaker_bench [--rounds 7]
// Alternating runs in one process, medians printed:
//   fbank ours/bare-fft time ratio: the filter bank of 60 s of 16 kHz audio against bare kiss_fftr
//     over the same 512-point frames; and the filter bank's real-time factor (expected >= 200x on
//     one core);
//   registry search, 500 speakers: one search_speaker that matches nobody (1 exemplar each, as
//     seeded from stored speakers, and 10, the most a speaker holds) against bare dot products
//     over the same vectors (expected < 1 ms);
//   the speaker identity queries: the nine queries on 1M transcriptions and 5000 speakers, through
//     the database layer against the same statements on a bare sqlite3 connection
//     ("speaker queries ours/raw time ratio", expected <= 1.2; the dominant-speaker query < 200 ms).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <kiss_fftr.h>
#include <sqlite3.h>
#include <unistd.h>

#include "vistrel/audio/speaker/embedding_manager.hpp"
#include "vistrel/audio/speaker/fbank.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bare_sqlite.hpp"
#include "bench_db.hpp"
#include "bench_timing.hpp"

using namespace vistrel::audio::speaker;

namespace {

using vistrel::bench::median;
using vistrel::bench::seconds;

std::vector<float> voice(double secs) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0F, 0.01F);
  std::vector<float> out(static_cast<std::size_t>(16000 * secs));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double env = 1.0 + 0.8 * std::sin(2 * std::numbers::pi * 4.0 * t);
    out[i] = static_cast<float>(0.2 * env * std::sin(2 * std::numbers::pi * 220.0 * t)) + noise(rng);
  }
  return out;
}

void run_fbank_bench(int rounds) {
  constexpr double kSecs = 60;
  const auto audio = voice(kSecs);
  FbankComputer fbank;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(kFbankFftSize), 0, nullptr, nullptr);
  std::vector<float> frame(kFbankFftSize, 0.0F);
  std::vector<kiss_fft_cpx> bins(kFbankFftSize / 2 + 1);
  const std::size_t frames = fbank_frame_count(audio.size());
  std::vector<double> ours;
  std::vector<double> bare;
  double sink = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds([&] {
      auto f = fbank.compute(audio);
      sink += f.values[f.values.size() / 2];
    }));
    bare.push_back(seconds([&] {
      for (std::size_t i = 0; i < frames; ++i) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(i * kFbankFrameShift), kFbankFrameLength,
                    frame.begin());
        kiss_fftr(cfg, frame.data(), bins.data());
        sink += bins[7].r;
      }
    }));
  }
  kiss_fftr_free(cfg);
  const double o = median(ours);
  const double b = median(bare);
  fmt::print("fbank ours/bare-fft time ratio: {:.2f} ({:.2f} ms / {:.2f} ms for {} s)\n", o / b, o * 1e3, b * 1e3,
             kSecs);
  fmt::print("fbank real-time factor: {:.0f}x (expected >= 200x)\n", kSecs / o);
  if (sink == 12345.0) std::puts("");
}

// `exemplars` per speaker: 1 for a registry seeded from stored speakers, 10 at most.
void run_registry_bench(int rounds, int exemplars) {
  constexpr std::size_t kSpeakers = 500;
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  auto random_vector = [&] {
    std::vector<float> v(kStoredEmbeddingLength);
    for (auto& x : v) x = gauss(rng);
    return v;
  };
  EmbeddingManager registry(kSpeakers);
  std::vector<std::vector<float>> all;
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    auto base = random_vector();
    (void)registry.add(base);
    all.push_back(base);
    for (int k = 1; k < exemplars; ++k) {
      auto v = base;
      for (auto& x : v) x += 0.05F * gauss(rng);
      const auto id = registry.search_speaker(v, 0.9F);
      if (id != s + 1) {
        fmt::print(stderr, "registry set-up went wrong\n");
        return;
      }
      all.push_back(v);
    }
  }
  // A voice matching nobody, in a full registry: every speaker and exemplar compared, nothing updated.
  const auto query = random_vector();
  std::vector<double> ours;
  std::vector<double> bare;
  float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds([&] {
                     for (int k = 0; k < 10; ++k)
                       sink += static_cast<float>(registry.search_speaker(query, 0.35F).value_or(0));
                   }) /
                   10);
    bare.push_back(seconds([&] {
                     for (int k = 0; k < 10; ++k) {
                       float best = -1;
                       for (const auto& v : all) {
                         float dot = 0;
                         for (std::size_t i = 0; i < v.size(); ++i) dot += v[i] * query[i];
                         best = std::max(best, dot);
                       }
                       sink += best;
                     }
                   }) /
                   10);
  }
  const double o = median(ours);
  const double b = median(bare);
  fmt::print(
      "registry search, {} speakers x {} exemplars: {:.3f} ms (expected < 1 ms); ours/bare-dot time ratio: {:.2f}\n",
      kSpeakers, exemplars, o * 1e3, o / b);
  if (sink == 12345.0F) std::puts("");
}

// ---- Speaker identity queries ----
// The nine queries on 1M transcriptions and 5000 speakers, each through the database layer and as
// the same statement on a bare sqlite3 connection of the same file, alternating, medians.

constexpr int kBenchSpeakers = 5000;
constexpr int kBenchChunks = 100'000;
constexpr int kRowsPerChunk = 10;
constexpr std::int64_t kBenchStart = 1'700'000'000;

using vistrel::db::bench::sqlite_ok;

// The settings the manager's connections run with, so both sides read alike.
sqlite3* open_bare(const std::string& path) {
  return vistrel::db::bench::open_bare_sqlite(
      path,
      "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -64000; PRAGMA temp_store = MEMORY; PRAGMA "
      "foreign_keys = ON");
}

std::vector<float> unit_voice(std::mt19937& rng) {
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  std::vector<float> v(kStoredEmbeddingLength);
  float n = 0;
  for (auto& x : v) {
    x = gauss(rng);
    n += x * x;
  }
  n = std::sqrt(n);
  for (auto& x : v) x /= n;
  return v;
}

std::string stored_time(std::int64_t unix_secs) {
  return vistrel::db::format_db_timestamp(vistrel::db::UtcTime{std::chrono::seconds(unix_secs)});
}

// 5000 speakers (a third named, one in fifty flagged), two stored samples each, and 100,000
// chunks of ten transcriptions spread over them, on both device kinds.
bool seed_identity_data(sqlite3* c) {
  // The text index is not what is measured: without its triggers it stays empty and consistent
  // (its update trigger would refuse to take out rows it never held).
  sqlite3_exec(c,
               "DROP TRIGGER IF EXISTS audio_transcriptions_ai; DROP TRIGGER IF EXISTS audio_transcriptions_delete; "
               "DROP TRIGGER IF EXISTS audio_transcriptions_update",
               nullptr, nullptr, nullptr);
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  std::mt19937 rng(5);
  sqlite3_stmt* sp = nullptr;
  sqlite3_stmt* se = nullptr;
  sqlite3_stmt* ch = nullptr;
  sqlite3_stmt* tr = nullptr;
  sqlite3_prepare_v2(c, "INSERT INTO speakers (name, centroid, embedding_count, hallucination) VALUES (?1, ?2, 2, ?3)",
                     -1, &sp, nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)", -1, &se,
                     nullptr);
  sqlite3_prepare_v2(c, vistrel::db::bench::kInsertTranscribedChunk, -1, &ch, nullptr);
  sqlite3_prepare_v2(c,
                     "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                     "device, is_input_device, speaker_id, start_time, end_time) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                     "?8, ?9)",
                     -1, &tr, nullptr);
  bool good = sp && se && ch && tr;
  for (int s = 0; good && s < kBenchSpeakers; ++s) {
    const auto centroid = unit_voice(rng);
    const std::string name = fmt::format("person {}", s);
    if (s % 3 == 0) {
      sqlite3_bind_text(sp, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(sp, 1);
    }
    sqlite3_bind_blob(sp, 2, centroid.data(), static_cast<int>(centroid.size() * 4), SQLITE_TRANSIENT);
    sqlite3_bind_int(sp, 3, s % 50 == 0 ? 1 : 0);
    good = sqlite_ok(sqlite3_step(sp), c, "insert speaker");
    sqlite3_reset(sp);
    const auto id = sqlite3_last_insert_rowid(c);
    for (int k = 0; good && k < 2; ++k) {
      auto sample = centroid;
      std::normal_distribution<float> jitter(0.0F, 0.02F);
      for (auto& x : sample) x += jitter(rng);
      sqlite3_bind_blob(se, 1, sample.data(), static_cast<int>(sample.size() * 4), SQLITE_TRANSIENT);
      sqlite3_bind_int64(se, 2, id);
      good = sqlite_ok(sqlite3_step(se), c, "insert sample");
      sqlite3_reset(se);
    }
  }
  std::uniform_int_distribution<int> speaker_of(1, kBenchSpeakers);
  std::int64_t row = 0;
  for (int k = 0; good && k < kBenchChunks; ++k) {
    const std::int64_t t = kBenchStart + static_cast<std::int64_t>(k) * kRowsPerChunk;
    const std::string path = fmt::format("/data/audio/chunk_{}.mp4", k);
    const std::string chunk_time = stored_time(t);
    sqlite3_bind_text(ch, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ch, 2, chunk_time.c_str(), -1, SQLITE_TRANSIENT);
    good = sqlite_ok(sqlite3_step(ch), c, "insert chunk");
    sqlite3_reset(ch);
    const auto chunk = sqlite3_last_insert_rowid(c);
    const bool input = k % 2 == 0;
    for (int i = 0; good && i < kRowsPerChunk; ++i, ++row) {
      const std::string at = stored_time(t + i);
      const std::string text = fmt::format("row {} of chunk {}", i, k);
      sqlite3_bind_int64(tr, 1, chunk);
      sqlite3_bind_int(tr, 2, i);
      sqlite3_bind_text(tr, 3, at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(tr, 4, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(tr, 5, input ? "mic" : "speakers", -1, SQLITE_STATIC);
      sqlite3_bind_int(tr, 6, input ? 1 : 0);
      if (row % 20 == 19) {
        sqlite3_bind_null(tr, 7);
      } else {
        sqlite3_bind_int(tr, 7, speaker_of(rng));
      }
      sqlite3_bind_double(tr, 8, i);
      sqlite3_bind_double(tr, 9, i + 1.0);
      good = sqlite_ok(sqlite3_step(tr), c, "insert transcription");
      sqlite3_reset(tr);
    }
  }
  for (auto* st : {sp, se, ch, tr}) sqlite3_finalize(st);
  good = sqlite_ok(sqlite3_exec(c, good ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), c, "commit") && good;
  return good && sqlite_ok(sqlite3_exec(c, "ANALYZE", nullptr, nullptr, nullptr), c, "analyze");
}

using Bare = vistrel::db::bench::BareStatement;

// The value of a database call; a failure is printed (a bench over failing calls measures nothing).
template <class T>
T checked(std::expected<vistrel::db::DbResult<T>, vistrel::runtime::RuntimeError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    return T{};
  }
  if (!*r) {
    fmt::print(stderr, "{}: {}\n", what, r->error().to_string());
    return T{};
  }
  return std::move(**r);
}
inline void checked(std::expected<vistrel::db::DbResult<void>, vistrel::runtime::RuntimeError> r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
  } else if (!*r) {
    fmt::print(stderr, "{}: {}\n", what, r->error().to_string());
  }
}

struct Query {
  const char* name;
  std::vector<double> ours, bare;
};

// Runs both sides once, ours first; `keep` false for the warm-up round.
template <class O, class B>
void timed(Query& q, bool keep, O&& ours, B&& bare) {
  const double o = seconds(ours);
  const double b = seconds(bare);
  if (keep) {
    q.ours.push_back(o);
    q.bare.push_back(b);
  }
}

void run_query_bench(int rounds) {
  namespace db = vistrel::db;
  namespace rt = vistrel::runtime;
  const vistrel::bench::BenchFolder folder("speaker-query-bench");
  const std::string path = folder.db_path();

  auto runtime = rt::Runtime::create({});
  if (!runtime) {
    fmt::print(stderr, "runtime: {}\n", runtime.error().to_string());
    return;
  }
  auto& R = **runtime;
  db::DbConfig config;
  auto opened = R.block_on(db::DatabaseManager::open(path, config));
  if (!opened || !*opened) {
    fmt::print(stderr, "open failed\n");
    return;
  }
  auto m = **opened;
  sqlite3* bare = open_bare(path);
  if (bare == nullptr) return;
  const auto t_seed = std::chrono::steady_clock::now();
  if (!seed_identity_data(bare)) return;
  fmt::print("speaker queries: seeded {} transcriptions, {} speakers in {:.1f} s\n", kBenchChunks * kRowsPerChunk,
             kBenchSpeakers, std::chrono::duration<double>(std::chrono::steady_clock::now() - t_seed).count());

  const auto& sql = db::detail::speaker_query_statements();
  Bare b_dominant(bare, sql.dominant_unnamed_input);
  Bare b_activity(bare, sql.activity_between);
  Bare b_similar(bare, sql.similar_speakers);
  Bare b_name(bare, sql.update_name);
  Bare b_meta(bare, sql.update_metadata);
  Bare b_exists(bare, sql.speaker_exists);
  std::vector<std::unique_ptr<Bare>> b_moves;
  for (const auto s : sql.merge_moves) b_moves.push_back(std::make_unique<Bare>(bare, s));
  Bare b_delete(bare, sql.delete_speaker);
  Bare b_by_id(bare, sql.speaker_by_id);
  Bare b_count(bare, sql.count_embeddings);
  Bare b_named(bare, sql.named_with_centroids);
  Bare b_centroids(bare, sql.with_centroids);
  auto bare_tx = [&](auto&& body) {
    sqlite3_exec(bare, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    body();
    sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
  };

  std::vector<Query> q = {{"find_dominant_unnamed_input_speaker", {}, {}},
                          {"speaker_activity_between (1 day)", {}, {}},
                          {"get_similar_speakers", {}, {}},
                          {"update_speaker_name", {}, {}},
                          {"update_speaker_metadata", {}, {}},
                          {"merge_speakers", {}, {}},
                          {"count_speaker_embeddings", {}, {}},
                          {"list_named_speakers_with_centroids", {}, {}},
                          {"list_speakers_with_centroids (500)", {}, {}}};
  const db::UtcTime day_start{std::chrono::seconds(kBenchStart + 200'000)};
  const db::UtcTime day_end = day_start + std::chrono::hours(24);
  const std::string day_start_text = db::format_db_timestamp(day_start);
  const std::string day_end_text = db::format_db_timestamp(day_end);
  std::size_t sink = 0;
  // Named speakers have the ids 3k + 1 (s % 3 == 0, ids from 1).
  // A write through one connection empties the page cache of every other connection of the
  // file, so reads and writes are measured in separate passes: otherwise each read of ours would
  // start cold after the bare side's write, while the bare connection keeps its own cache.
  // One warm-up round, then the measured ones; each query alternates its two sides.
  for (int r = -1; r < rounds; ++r) {
    const std::int64_t named = 3 * (r + 2) + 1;
    auto time = [&](std::size_t i, auto&& ours, auto&& raw) { timed(q[i], r >= 0, ours, raw); };
    time(
        0,
        [&] { sink += checked(R.block_on(db::find_dominant_unnamed_input_speaker(*m, 10)), "dominant").value_or(0); },
        [&] { sink += b_dominant.run(std::int64_t{10}); });
    time(
        1,
        [&] { sink += checked(R.block_on(db::speaker_activity_between(*m, day_start, day_end)), "activity").size(); },
        [&] { sink += b_activity.run(day_start_text, day_end_text); });
    time(
        2, [&] { sink += checked(R.block_on(db::get_similar_speakers(*m, named, 10)), "similar").size(); },
        [&] { sink += b_similar.run(named, 0.8, std::int64_t{10}); });
    time(
        6,
        [&] {
          sink += static_cast<std::size_t>(checked(R.block_on(db::count_speaker_embeddings(*m, named)), "count"));
        },
        [&] { sink += b_count.run(named); });
    time(
        7, [&] { sink += checked(R.block_on(db::list_named_speakers_with_centroids(*m)), "named").size(); },
        [&] { sink += b_named.run(); });
    time(
        8, [&] { sink += checked(R.block_on(db::list_speakers_with_centroids(*m, 500)), "centroids").size(); },
        [&] { sink += b_centroids.run(std::int64_t{500}); });
  }
  // Merge pairs from the top of the id range, a fresh pair per side and round.
  std::int64_t next_pair = kBenchSpeakers;
  for (int r = -1; r < rounds; ++r) {
    const std::int64_t named = 3 * (r + 2) + 1;
    auto time = [&](std::size_t i, auto&& ours, auto&& raw) { timed(q[i], r >= 0, ours, raw); };
    const std::string new_name = fmt::format("renamed {}", r);
    time(
        3, [&] { (void)checked(R.block_on(db::update_speaker_name(*m, named, new_name)), "rename"); },
        [&] { bare_tx([&] { b_name.run(new_name, named + 1); }); });
    const std::string meta = fmt::format(R"({{"round":{}}})", r);
    time(
        4, [&] { checked(R.block_on(db::update_speaker_metadata(*m, named, meta)), "metadata"); },
        [&] { bare_tx([&] { b_meta.run(meta, named + 1); }); });
    const std::int64_t keep_a = next_pair--, drop_a = next_pair--, keep_b = next_pair--, drop_b = next_pair--;
    time(
        5, [&] { (void)checked(R.block_on(db::merge_speakers(*m, keep_a, drop_a)), "merge"); },
        [&] {
          bare_tx([&] {
            b_exists.run(keep_b);
            for (auto& mv : b_moves) mv->run(keep_b, drop_b);
            b_delete.run(drop_b);
            b_by_id.run(keep_b);
          });
        });
  }
  double ours_total = 0;
  double bare_total = 0;
  for (const auto& x : q) {
    const double o = median(x.ours);
    const double b = median(x.bare);
    ours_total += o;
    bare_total += b;
    fmt::print("  {:<38} ours {:8.3f} ms  raw {:8.3f} ms  ratio {:.2f}\n", x.name, o * 1e3, b * 1e3, o / b);
  }
  fmt::print("speaker queries ours/raw time ratio: {:.2f} (sum of medians {:.1f} ms / {:.1f} ms; target <= 1.2)\n",
             ours_total / bare_total, ours_total * 1e3, bare_total * 1e3);
  fmt::print("dominant-speaker query: {:.1f} ms (target < 200 ms)\n", median(q[0].ours) * 1e3);
  sqlite3_close(bare);
  (void)R.block_on(m->close());
  if (sink == 12345 + b_dominant.sink()) std::puts("");
}
// ---- end of the speaker identity queries ----

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  run_fbank_bench(rounds);
  run_registry_bench(rounds, 1);
  run_registry_bench(rounds, 10);
  run_query_bench(rounds);
  return 0;
}
