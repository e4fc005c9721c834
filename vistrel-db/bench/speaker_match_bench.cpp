// Voice matching and transcript storing against raw SQL on the same database, in the same run.
//
//   speaker_match_bench [--speakers N] [--iters I] [--chunks C] [--keep DIR]
//
// Seeds N speakers with 10 stored samples each, then takes turns (one probe each, the order
// swapping every probe): resolve_speaker with a voice close to a stored speaker, and the two
// match queries (nearest sample, nearest centroid) on a plain sqlite3 connection with
// sqlite-vec, run twice so the baseline is the warm second run. Prints both p50/p95 and "resolve/raw-match p95 ratio:
// X.XX". Then stores C chunks (100000 by default; 0 skips the part) and prints the p50 of store_transcription_result on
// top of them beside the p50 of its by-path chunk lookup alone. --keep leaves DIR/db.sqlite.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/speakers.hpp"
#include "vistrel/db/transcript_store.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bare_sqlite.hpp"

namespace db = vistrel::db;
namespace rt = vistrel::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDims = 512;
constexpr int kSamples = 10;

// The statements resolve_speaker matches with.
constexpr const char* kMatchSample =
    "SELECT id, name, metadata FROM speakers WHERE id = (SELECT speaker_id FROM speaker_embeddings "
    "WHERE vec_distance_cosine(embedding, vec_f32(?1)) < ?2 AND NOT EXISTS (SELECT 1 FROM speakers h WHERE "
    "h.id = speaker_embeddings.speaker_id AND h.hallucination = 1) ORDER BY vec_distance_cosine(embedding, "
    "vec_f32(?1)) LIMIT 1)";
constexpr const char* kMatchCentroid =
    "SELECT id, name, metadata FROM speakers WHERE centroid IS NOT NULL AND (hallucination IS NULL OR "
    "hallucination = 0) AND vec_distance_cosine(centroid, vec_f32(?1)) < ?2 ORDER BY vec_distance_cosine(centroid, "
    "vec_f32(?1)) LIMIT 1";

std::vector<float> unit(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  const float inv = static_cast<float>(1.0 / std::sqrt(n));
  for (float& x : v) x *= inv;
  return v;
}

std::vector<float> voice(std::mt19937& gen) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDims);
  for (float& x : v) x = d(gen);
  return unit(std::move(v));
}

// `base` moved by noise of the given weight (0.3: a cosine distance of about 0.05).
std::vector<float> near(const std::vector<float>& base, float weight, std::mt19937& gen) {
  std::normal_distribution<float> d;
  std::vector<float> v(base);
  const float scale = weight / std::sqrt(static_cast<float>(kDims));
  for (float& x : v) x += d(gen) * scale;
  return unit(std::move(v));
}

bool check(int rc, sqlite3* c, const char* what) { return db::bench::sqlite_ok(rc, c, what); }

sqlite3* open_raw(const std::string& path) { return db::bench::open_bare_sqlite(path); }

bool seed_speakers(sqlite3* c, int speakers, std::mt19937& gen, std::vector<std::vector<float>>& centroids) {
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* sp = nullptr;
  sqlite3_stmt* sm = nullptr;
  sqlite3_prepare_v2(c, "INSERT INTO speakers (name, centroid, embedding_count) VALUES (?1, vec_f32(?2), ?3)", -1, &sp,
                     nullptr);
  sqlite3_prepare_v2(c, "INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)", -1, &sm,
                     nullptr);
  bool ok = sp && sm;
  for (int s = 0; ok && s < speakers; ++s) {
    auto centroid = voice(gen);
    const std::string name = fmt::format("speaker {}", s);
    sqlite3_bind_text(sp, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(sp, 2, centroid.data(), kDims * 4, SQLITE_TRANSIENT);
    sqlite3_bind_int64(sp, 3, 40);
    ok = check(sqlite3_step(sp), c, "insert speaker");
    sqlite3_reset(sp);
    const sqlite3_int64 id = sqlite3_last_insert_rowid(c);
    for (int k = 0; ok && k < kSamples; ++k) {
      auto sample = near(centroid, 0.5f, gen);
      sqlite3_bind_blob(sm, 1, sample.data(), kDims * 4, SQLITE_TRANSIENT);
      sqlite3_bind_int64(sm, 2, id);
      ok = check(sqlite3_step(sm), c, "insert sample");
      sqlite3_reset(sm);
    }
    centroids.push_back(std::move(centroid));
  }
  sqlite3_finalize(sp);
  sqlite3_finalize(sm);
  return check(sqlite3_exec(c, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), c, "commit") && ok;
}

bool seed_chunks(sqlite3* c, int chunks) {
  sqlite3_exec(c, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ch = nullptr;
  sqlite3_stmt* tr = nullptr;
  sqlite3_prepare_v2(c, vistrel::db::bench::kInsertTranscribedChunk, -1, &ch, nullptr);
  sqlite3_prepare_v2(c,
                     "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                     "device, is_input_device, transcription_engine, text_length) VALUES (?1, 0, ?2, ?3, 'bench "
                     "mic', 1, 'WhisperTiny', ?4)",
                     -1, &tr, nullptr);
  bool ok = ch && tr;
  const auto base = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  for (int i = 0; ok && i < chunks; ++i) {
    const std::string path = fmt::format("/bench/audio/seed_mic (input)_{:07}.mp4", i);
    const std::string ts = db::format_db_timestamp(db::UtcTime{base + std::chrono::seconds(30 * i)});
    const std::string text = fmt::format("seeded words number {} of the bench", i);
    sqlite3_bind_text(ch, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ch, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    ok = check(sqlite3_step(ch), c, "insert chunk");
    sqlite3_reset(ch);
    sqlite3_bind_int64(tr, 1, sqlite3_last_insert_rowid(c));
    sqlite3_bind_text(tr, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(tr, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(tr, 4, static_cast<sqlite3_int64>(text.size()));
    ok = ok && check(sqlite3_step(tr), c, "insert transcription");
    sqlite3_reset(tr);
  }
  sqlite3_finalize(ch);
  sqlite3_finalize(tr);
  return check(sqlite3_exec(c, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), c, "commit") && ok;
}

// The two match queries, as resolve_speaker runs them, on the raw connection.
bool raw_match(sqlite3_stmt* a, sqlite3_stmt* b, const std::vector<float>& e) {
  bool found = false;
  for (sqlite3_stmt* st : {a, b}) {
    sqlite3_bind_blob(st, 1, e.data(), kDims * 4, SQLITE_STATIC);
    sqlite3_bind_double(st, 2, db::SPEAKER_MATCH_THRESHOLD);
    while (sqlite3_step(st) == SQLITE_ROW) found = true;
    sqlite3_reset(st);
  }
  return found;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i =
      static_cast<std::size_t>(std::min<double>(static_cast<double>(v.size()) - 1, p * static_cast<double>(v.size())));
  return v[i];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int speakers = 1000;
  int iters = 300;
  int chunks = 100000;
  std::string keep_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--speakers" && i + 1 < argc) {
      speakers = std::atoi(argv[++i]);
    } else if (a == "--iters" && i + 1 < argc) {
      iters = std::atoi(argv[++i]);
    } else if (a == "--chunks" && i + 1 < argc) {
      chunks = std::atoi(argv[++i]);
    } else if (a == "--keep" && i + 1 < argc) {
      keep_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--speakers N] [--iters I] [--chunks C] [--keep DIR]\n", argv[0]);
      return 2;
    }
  }
  if (speakers <= 0 || iters <= 0 || chunks < 0) {
    std::fprintf(stderr, "--speakers and --iters must be positive, --chunks not negative\n");
    return 2;
  }
  const bool keep = !keep_dir.empty();
  const std::filesystem::path folder =
      keep ? std::filesystem::path(keep_dir) : std::filesystem::temp_directory_path() / "vistrel-speaker-bench";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "db.sqlite").string();
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  auto runtime = rt::Runtime::create({});
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().to_string().c_str());
    return 1;
  }
  auto body = [&]() -> boost::asio::awaitable<int> {
    db::DbConfig config;  // named: an aggregate temporary inside co_await is destroyed twice by g++ 12
    auto opened = co_await db::DatabaseManager::open(path, std::move(config));
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().to_string().c_str());
      co_return 1;
    }
    auto m = *opened;
    sqlite3* raw = open_raw(path);
    if (!raw) co_return 1;
    std::mt19937 gen(42);
    std::vector<std::vector<float>> centroids;
    auto t_seed = Clock::now();
    if (!seed_speakers(raw, speakers, gen, centroids)) co_return 1;
    fmt::print("seeded {} speakers x {} samples in {:.0f} ms\n", speakers, kSamples, ms(Clock::now() - t_seed));

    sqlite3_stmt* qa = nullptr;
    sqlite3_stmt* qb = nullptr;
    sqlite3_prepare_v2(raw, kMatchSample, -1, &qa, nullptr);
    sqlite3_prepare_v2(raw, kMatchCentroid, -1, &qb, nullptr);
    if (!qa || !qb) co_return 1;

    std::vector<double> ours, base, cold_base;
    int misses = 0;
    std::uniform_int_distribution<int> pick(0, speakers - 1);
    // One warm-up each, then the turns.
    for (int i = -1; i < iters; ++i) {
      auto probe = near(centroids[static_cast<std::size_t>(pick(gen))], 0.3f, gen);
      double o = 0, r = 0, cold = 0;
      auto run_ours = [&]() -> boost::asio::awaitable<bool> {
        auto t0 = Clock::now();
        auto res = co_await db::resolve_speaker(*m, probe);
        o = ms(Clock::now() - t0);
        co_return res.has_value();
      };
      // Twice: the first run reloads the pages the other side's write made stale in this
      // connection's cache; the second, warm one is the baseline.
      auto run_raw = [&] {
        auto t0 = Clock::now();
        const bool found = raw_match(qa, qb, probe);
        cold = ms(Clock::now() - t0);
        t0 = Clock::now();
        raw_match(qa, qb, probe);
        r = ms(Clock::now() - t0);
        return found;
      };
      bool ok = true;
      if (i % 2 == 0) {
        ok = co_await run_ours();
        misses += run_raw() ? 0 : 1;
      } else {
        misses += run_raw() ? 0 : 1;
        ok = co_await run_ours();
      }
      if (!ok) {
        std::fprintf(stderr, "resolve_speaker failed\n");
        co_return 1;
      }
      if (i >= 0) {
        ours.push_back(o);
        base.push_back(r);
        cold_base.push_back(cold);
      }
    }
    sqlite3_finalize(qa);
    sqlite3_finalize(qb);
    const double o50 = percentile(ours, 0.5), o95 = percentile(ours, 0.95);
    const double r50 = percentile(base, 0.5), r95 = percentile(base, 0.95);
    fmt::print("resolve_speaker ({} speakers, {} samples): p50 {:.2f} ms, p95 {:.2f} ms\n", speakers,
               speakers * kSamples, o50, o95);
    fmt::print(
        "raw match queries: p50 {:.2f} ms, p95 {:.2f} ms ({} probes without a match); right after a write: p50 "
        "{:.2f} ms, p95 {:.2f} ms\n",
        r50, r95, misses, percentile(cold_base, 0.5), percentile(cold_base, 0.95));
    fmt::print("resolve/raw-match p95 ratio: {:.2f}\n", o95 / r95);

    if (chunks > 0) {
      auto t_chunks = Clock::now();
      if (!seed_chunks(raw, chunks)) co_return 1;
      fmt::print("seeded {} chunks with transcriptions in {:.0f} ms\n", chunks, ms(Clock::now() - t_chunks));
      sqlite3_stmt* lookup = nullptr;
      sqlite3_prepare_v2(raw, "SELECT id FROM audio_chunks WHERE file_path = ?1", -1, &lookup, nullptr);
      std::vector<double> stores, lookups;
      const int store_iters = std::min(iters, 200);
      const auto now = std::chrono::system_clock::now();
      for (int i = 0; i < store_iters; ++i) {
        db::TranscriptStoreInput in;
        in.file_path = fmt::format("/bench/audio/live_mic (input)_{:07}.mp4", i);
        in.transcription = fmt::format("fresh words {} spoken into the bench microphone", i);
        in.device_name = "live mic";
        in.capture_time = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 30 * i);
        in.end_time = 30;
        auto t0 = Clock::now();
        auto r = co_await db::store_transcription_result(*m, in, vistrel::core::AudioTranscriptionEngine::WhisperTiny,
                                                         std::nullopt, std::nullopt, false, "live");
        stores.push_back(ms(Clock::now() - t0));
        if (!r || !*r) {
          std::fprintf(stderr, "store_transcription_result failed\n");
          co_return 1;
        }
        t0 = Clock::now();
        sqlite3_bind_text(lookup, 1, in.file_path.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(lookup) == SQLITE_ROW) {
        }
        sqlite3_reset(lookup);
        lookups.push_back(ms(Clock::now() - t0));
      }
      sqlite3_finalize(lookup);
      fmt::print(
          "store_transcription_result p50: {:.2f} ms ({} chunks stored, no embedding); chunk lookup by path "
          "alone p50: {:.2f} ms\n",
          percentile(stores, 0.5), chunks, percentile(lookups, 0.5));
    }
    sqlite3_close(raw);
    (void)co_await m->close();
    co_return 0;
  };
  auto rc = (*runtime)->block_on(body());
  if (!rc) {
    std::fprintf(stderr, "bench: %s\n", rc.error().to_string().c_str());
    return 1;
  }
  if (!keep) std::filesystem::remove_all(folder);
  return *rc;
}
