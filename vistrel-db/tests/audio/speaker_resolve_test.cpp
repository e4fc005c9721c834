#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/db/speakers.hpp"
#include "vistrel/runtime/task.hpp"

#include "audio_db.hpp"
#include "embeddings.hpp"

namespace vistrel::db {
namespace {

using test::AudioDb;
using test::embedding_at_distance;
using test::random_embedding;
using Vec = std::vector<float>;

std::int64_t add_speaker(AudioDb& d, std::optional<Vec> centroid, std::int64_t count = 1, std::string name = "",
                         bool hallucination = false) {
  auto st = d.raw().prepare(
      "INSERT INTO speakers (name, metadata, hallucination, centroid, embedding_count) VALUES (?1, ?2, ?3, ?4, ?5)");
  std::optional<Blob> blob;
  if (centroid) blob = embedding_blob(*centroid);
  st->bind_all(name.empty() ? std::optional<std::string>{} : std::optional<std::string>{name},
               name.empty() ? std::optional<std::string>{} : std::optional<std::string>{"{\"k\":1}"}, hallucination,
               blob, count);
  EXPECT_TRUE(st->execute());
  return d.raw().last_insert_rowid();
}

std::int64_t add_sample(AudioDb& d, std::int64_t speaker, const Vec& e) {
  EXPECT_TRUE(d.raw().execute("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (vec_f32(?1), ?2)",
                              embedding_blob(e), speaker));
  return d.raw().last_insert_rowid();
}

Vec floats(const Blob& b) {
  Vec v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

Vec centroid_of(AudioDb& d, std::int64_t speaker) {
  auto b = query_one<Blob>(d.raw(), "SELECT centroid FROM speakers WHERE id = ?1", speaker);
  EXPECT_TRUE(b) << b.error().to_string();
  return b ? floats(*b) : Vec{};
}

std::int64_t count_of(AudioDb& d, std::int64_t speaker) {
  return *query_one<std::int64_t>(d.raw(), "SELECT embedding_count FROM speakers WHERE id = ?1", speaker);
}

std::int64_t samples_of(AudioDb& d, std::int64_t speaker) {
  return *query_one<std::int64_t>(d.raw(), "SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = ?1", speaker);
}

// The helpers land on either side of the boundary, within a few float steps of it.
TEST(EmbeddingSupport, VectorsStraddleTheDistance) {
  const Vec e = random_embedding(1);
  for (double d : {0.1, 0.3, 0.54, 0.55, 0.7}) {
    SCOPED_TRACE(d);
    const double at = test::sqlite_cosine_distance(e, embedding_at_distance(e, d, 7));
    const double below = test::sqlite_cosine_distance(e, test::embedding_below_distance(e, d, 7));
    EXPECT_GE(at, d);
    EXPECT_LT(at - d, 1e-6);
    EXPECT_LT(below, d);
    EXPECT_LT(d - below, 1e-6);
  }
  EXPECT_GT(test::sqlite_cosine_distance(random_embedding(1), random_embedding(2)), 0.8);
}

// One row per behaviour: the seeding, then what resolving `e` must give and leave behind.
struct Case {
  const char* name;
  // Seeds the database; returns the id of the speaker the resolve must return (0: a new one).
  std::function<std::int64_t(AudioDb&, const Vec& e)> seed;
  std::function<void(AudioDb&, const Vec& e, const Speaker& got)> check;
};

TEST(SpeakerResolve, MatchingAndUpdates) {
  const std::vector<Case> cases = {
      {"empty table creates an unnamed speaker with one sample", [](AudioDb&, const Vec&) { return std::int64_t{0}; },
       [](AudioDb& d, const Vec& e, const Speaker& s) {
         EXPECT_EQ(s.name, "");
         EXPECT_EQ(s.metadata, "");
         EXPECT_EQ(count_of(d, s.id), 1);
         EXPECT_EQ(samples_of(d, s.id), 1);
         EXPECT_EQ(centroid_of(d, s.id), e);
       }},
      {"a sample at 0.54 wins over its centroid at 0.7 and another speaker's centroid at 0.2",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, embedding_at_distance(e, 0.7, 2));
         add_sample(d, a, embedding_at_distance(e, 0.54, 3));
         const auto b = add_speaker(d, embedding_at_distance(e, 0.2, 4));
         add_sample(d, b, random_embedding(40));
         return a;
       },
       nullptr},
      {"a sample at exactly 0.55 does not match",
       [](AudioDb& d, const Vec& e) {
         add_sample(d, add_speaker(d, std::nullopt), embedding_at_distance(e, 0.55, 5));
         return std::int64_t{0};
       },
       [](AudioDb& d, const Vec&, const Speaker&) { EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), 2); }},
      {"a sample just below 0.55 matches",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, std::nullopt);
         add_sample(d, a, test::embedding_below_distance(e, 0.55, 5));
         return a;
       },
       nullptr},
      {"a centroid at exactly 0.55 does not match",
       [](AudioDb& d, const Vec& e) {
         add_speaker(d, embedding_at_distance(e, 0.55, 5));
         return std::int64_t{0};
       },
       nullptr},
      {"a hallucination speaker's sample at 0.1 and centroid at 0.1 are ignored",
       [](AudioDb& d, const Vec& e) {
         const auto h = add_speaker(d, embedding_at_distance(e, 0.1, 6), 5, "", true);
         add_sample(d, h, embedding_at_distance(e, 0.1, 7));
         const auto n = add_speaker(d, random_embedding(41));
         add_sample(d, n, embedding_at_distance(e, 0.5, 8));
         return n;
       },
       nullptr},
      {"the nearest sample of a deleted speaker ends the sample search; centroids decide",
       [](AudioDb& d, const Vec& e) {
         d.exec("PRAGMA foreign_keys = OFF");
         add_sample(d, 999, embedding_at_distance(e, 0.05, 9));
         d.exec("PRAGMA foreign_keys = ON");
         const auto other = add_speaker(d, random_embedding(42));
         add_sample(d, other, embedding_at_distance(e, 0.3, 10));  // second nearest: not tried
         return add_speaker(d, embedding_at_distance(e, 0.4, 11));
       },
       nullptr},
      {"a match returns the stored name and metadata",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, random_embedding(43), 3, "Ada");
         add_sample(d, a, embedding_at_distance(e, 0.2, 12));
         return a;
       },
       [](AudioDb&, const Vec&, const Speaker& s) {
         EXPECT_EQ(s.name, "Ada");
         EXPECT_EQ(s.metadata, "{\"k\":1}");
       }},
      {"count 200 weighs the old centroid as 50 and counts on to 201",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, embedding_at_distance(e, 0.3, 13), 200);
         add_sample(d, a, embedding_at_distance(e, 0.3, 14));
         return a;
       },
       [](AudioDb& d, const Vec& e, const Speaker& s) {
         const Vec old = embedding_at_distance(e, 0.3, 13);
         Vec want(old.size());
         for (std::size_t i = 0; i < old.size(); ++i) want[i] = (50.0f * old[i] + e[i]) / 51.0f;
         EXPECT_EQ(centroid_of(d, s.id), want);
         EXPECT_EQ(count_of(d, s.id), 201);
       }},
      {"count 0 with a usable centroid: the centroid becomes the sample",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, embedding_at_distance(e, 0.3, 15), 0);
         add_sample(d, a, embedding_at_distance(e, 0.3, 16));
         return a;
       },
       [](AudioDb& d, const Vec& e, const Speaker& s) {
         EXPECT_EQ(centroid_of(d, s.id), e);
         EXPECT_EQ(count_of(d, s.id), 1);
       }},
      {"a NULL centroid is replaced by the sample",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, std::nullopt, 7);
         add_sample(d, a, embedding_at_distance(e, 0.2, 17));
         return a;
       },
       [](AudioDb& d, const Vec& e, const Speaker& s) {
         EXPECT_EQ(centroid_of(d, s.id), e);
         EXPECT_EQ(count_of(d, s.id), 1);
       }},
      {"a 2044-byte centroid is replaced by the sample",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, std::nullopt, 7);
         EXPECT_TRUE(d.raw().execute("UPDATE speakers SET centroid = zeroblob(2044) WHERE id = ?1", a));
         add_sample(d, a, embedding_at_distance(e, 0.2, 18));
         return a;
       },
       [](AudioDb& d, const Vec& e, const Speaker& s) {
         EXPECT_EQ(centroid_of(d, s.id), e);
         EXPECT_EQ(count_of(d, s.id), 1);
       }},
      {"9 samples grow to 10",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, embedding_at_distance(e, 0.2, 19), 9);
         for (std::uint32_t i = 0; i < 9; ++i) add_sample(d, a, embedding_at_distance(e, 0.2 + 0.01 * i, 20 + i));
         return a;
       },
       [](AudioDb& d, const Vec&, const Speaker& s) { EXPECT_EQ(samples_of(d, s.id), 10); }},
      {"at 10 samples the one nearest the refreshed centroid is replaced",
       [](AudioDb& d, const Vec& e) {
         const auto a = add_speaker(d, embedding_at_distance(e, 0.2, 30), 10);
         for (std::uint32_t i = 0; i < 10; ++i) add_sample(d, a, embedding_at_distance(e, 0.1 + 0.04 * i, 31 + i));
         return a;
       },
       [](AudioDb& d, const Vec& e, const Speaker& s) {
         EXPECT_EQ(samples_of(d, s.id), 10);
         const Vec c = centroid_of(d, s.id);
         // Expected: the seeded sample nearest the refreshed centroid now holds e; the others are unchanged.
         std::int64_t nearest = 0;
         double best = 9;
         for (std::uint32_t i = 0; i < 10; ++i) {
           const double dist = test::sqlite_cosine_distance(embedding_at_distance(e, 0.1 + 0.04 * i, 31 + i), c);
           if (dist < best) {
             best = dist;
             nearest = i;
           }
         }
         auto st = d.raw().prepare("SELECT embedding FROM speaker_embeddings WHERE speaker_id = ?1 ORDER BY id");
         st->bind_all(s.id);
         auto rows = fetch_all<Blob>(*st);
         ASSERT_TRUE(rows);
         ASSERT_EQ(rows->size(), 10u);
         for (std::uint32_t i = 0; i < 10; ++i) {
           SCOPED_TRACE(i);
           EXPECT_EQ(floats((*rows)[i]),
                     static_cast<std::int64_t>(i) == nearest ? e : embedding_at_distance(e, 0.1 + 0.04 * i, 31 + i));
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioDb d;
    const Vec e = random_embedding(1000);
    const std::int64_t want = c.seed(d, e);
    const auto before = d.value("SELECT COALESCE(MAX(id), 0) FROM speakers");
    auto got = d.run(resolve_speaker(d.db(), e));
    ASSERT_TRUE(got) << got.error().to_string();
    if (want == 0) {
      EXPECT_GT(got->id, before) << "expected a new speaker";
    } else {
      EXPECT_EQ(got->id, want);
    }
    if (c.check) c.check(d, e, *got);
  }
}

// An embedding that is not 512 floats fails and leaves the tables as they were.
TEST(SpeakerResolve, WrongDimensionFailsAndWritesNothing) {
  for (bool with_speaker : {false, true}) {
    SCOPED_TRACE(with_speaker);
    AudioDb d;
    if (with_speaker) add_sample(d, add_speaker(d, random_embedding(1)), random_embedding(2));
    const auto speakers = d.value("SELECT COUNT(*) FROM speakers");
    Vec e = random_embedding(3);
    e.pop_back();
    auto got = d.run(resolve_speaker(d.db(), e));
    EXPECT_FALSE(got);
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), speakers);
    EXPECT_EQ(d.value("SELECT COUNT(*) FROM speaker_embeddings"), with_speaker ? 1 : 0);
  }
}

// The failed refresh is logged and swallowed; the sample step still runs and the match is returned.
TEST(SpeakerResolve, FailingCentroidUpdateKeepsMatchAndSample) {
  AudioDb d;
  const Vec e = random_embedding(5);
  const auto a = add_speaker(d, embedding_at_distance(e, 0.2, 6), 4);
  add_sample(d, a, embedding_at_distance(e, 0.2, 7));
  d.exec(
      "CREATE TRIGGER no_centroid BEFORE UPDATE OF centroid ON speakers BEGIN SELECT RAISE(ABORT, 'centroid "
      "locked'); END");
  auto logs = test::capture_logs();
  auto got = d.run(resolve_speaker(d.db(), e));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, a);
  EXPECT_EQ(count_of(d, a), 4);
  EXPECT_EQ(samples_of(d, a), 2);
  bool logged = false;
  for (const auto& l : logs->lines()) logged |= l.message.starts_with("failed to update speaker centroid: ");
  EXPECT_TRUE(logged);
}

// The miss is logged with the closest centroid only when some speaker has one.
TEST(SpeakerResolve, MissLogsClosestCentroid) {
  for (bool with_centroid : {false, true}) {
    SCOPED_TRACE(with_centroid);
    AudioDb d;
    const Vec e = random_embedding(8);
    if (with_centroid) add_speaker(d, embedding_at_distance(e, 0.9, 9));
    auto logs = test::capture_logs();
    auto got = d.run(resolve_speaker(d.db(), e));
    ASSERT_TRUE(got);
    std::vector<std::string> misses;
    bool created = false;
    for (const auto& l : logs->lines()) {
      if (l.message.starts_with("speaker embedding match failed: ")) misses.push_back(l.message);
      created |= l.message == fmt::format("created new speaker id={} (no existing match within threshold)", got->id);
    }
    EXPECT_TRUE(created);
    ASSERT_EQ(misses.size(), with_centroid ? 1u : 0u);
    if (with_centroid) {
      EXPECT_TRUE(misses[0].starts_with("speaker embedding match failed: threshold=0.55, closest_distance=0.9"))
          << misses[0];
    }
  }
}

// Concurrent first sightings of one voice: one speaker, no lost centroid update, 10 samples.
TEST(SpeakerResolve, ConcurrentCallersShareOneSpeaker) {
  AudioDb d;
  const Vec e = random_embedding(77);
  auto all = [&]() -> boost::asio::awaitable<bool> {
    std::vector<runtime::JoinHandle<bool>> tasks;
    for (int t = 0; t < 8; ++t) {
      auto one = [](DatabaseManager* db, Vec v) -> boost::asio::awaitable<bool> {
        for (int i = 0; i < 30; ++i) {
          auto r = co_await resolve_speaker(*db, v);
          if (!r) co_return false;
        }
        co_return true;
      };
      tasks.push_back(runtime::spawn("resolve", one(&d.db(), e)));
    }
    bool ok = true;
    for (auto& t : tasks) {
      auto r = co_await t.join();
      ok = ok && r && *r;
    }
    co_return ok;
  };
  ASSERT_TRUE(d.run(all()));
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM speakers"), 1);
  EXPECT_EQ(d.value("SELECT embedding_count FROM speakers"), 240);
  EXPECT_EQ(d.value("SELECT COUNT(*) FROM speaker_embeddings"), 10);
}

}  // namespace
}  // namespace vistrel::db
