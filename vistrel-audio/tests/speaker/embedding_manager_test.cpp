#include "vistrel/audio/speaker/embedding_manager.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio::speaker {
namespace {

// A unit vector along axis `i` of a 4-dimensional space, tilted towards axis `j` by `t`.
std::vector<float> axis(std::size_t i, std::size_t j = 0, float t = 0) {
  std::vector<float> v(4, 0.0F);
  v[i] = 1;
  v[j] += t;
  return v;
}

TEST(EmbeddingManager, CosineSimilarityGuards) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> a;
    std::vector<float> b;
    float want;
  };
  for (const Case& c : {Case{"same", {1, 2, 3}, {2, 4, 6}, 1.0F}, Case{"orthogonal", {1, 0}, {0, 1}, 0.0F},
                        Case{"opposite", {1, 1}, {-1, -1}, -1.0F}, Case{"zero vector", {0, 0, 0}, {1, 2, 3}, 0.0F},
                        Case{"both zero", {0, 0}, {0, 0}, 0.0F}, Case{"nan", {nan, 1}, {1, 1}, 0.0F},
                        Case{"inf", {inf, 1}, {1, 1}, 0.0F}, Case{"length mismatch", {1, 0, 0}, {1, 0}, 0.0F},
                        Case{"empty", {}, {}, 0.0F}}) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(cosine_similarity(c.a, c.b), c.want, 1e-6);
  }
}

TEST(EmbeddingManager, NewSpeakersMatchesAndThreshold) {
  EmbeddingManager m(100);
  EXPECT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
  EXPECT_EQ(m.search_speaker(axis(1), 0.35F), 2U);
  // Near axis 0: folded into speaker 1.
  EXPECT_EQ(m.search_speaker(axis(0, 1, 0.1F), 0.35F), 1U);
  EXPECT_EQ(m.count(1), 2U);
  EXPECT_EQ(m.exemplars(1).size(), 2U);
  const auto c = *m.centroid(1);
  EXPECT_NEAR(c[0], 1.0F, 1e-6);
  EXPECT_NEAR(c[1], 0.05F, 1e-6);

  // Similarity exactly at the threshold does not match: a new speaker.
  EmbeddingManager exact(100);
  ASSERT_EQ(exact.search_speaker(std::vector<float>{1, 0}, 0.5F), 1U);
  EXPECT_EQ(exact.search_speaker(std::vector<float>{0.5F, std::sqrt(0.75F)}, 0.5F), 2U);
  EXPECT_EQ(exact.size(), 2U);
}

TEST(EmbeddingManager, ExemplarsCappedAndClosestReplaced) {
  EmbeddingManager m(100);
  ASSERT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
  for (int k = 1; k <= 9; ++k) ASSERT_EQ(m.search_speaker(axis(0, 1, 0.01F * static_cast<float>(k)), 0.35F), 1U);
  ASSERT_EQ(m.exemplars(1).size(), 10U);
  // The 11th embedding replaces the exemplar closest to the centroid.
  const std::vector<float> eleventh = axis(0, 2, 0.3F);
  const std::vector<float> before_centroid = *m.centroid(1);
  ASSERT_EQ(m.search_speaker(eleventh, 0.35F), 1U);
  const auto list = m.exemplars(1);
  ASSERT_EQ(list.size(), 10U);
  EXPECT_EQ(m.count(1), 11U);
  std::size_t hits = 0;
  for (const auto& e : list) hits += e == eleventh ? 1 : 0;
  EXPECT_EQ(hits, 1U);
  // The centroid after the update weighs the old one by its count.
  const auto c = *m.centroid(1);
  EXPECT_NEAR(c[2], (before_centroid[2] * 10 + 0.3F) / 11, 1e-6);
}

TEST(EmbeddingManager, CentroidWeightCappedAtFifty) {
  EmbeddingManager m(kNoSpeakerLimit);
  ASSERT_EQ(m.search_speaker(std::vector<float>{1, 0}, 0.35F), 1U);
  for (int k = 0; k < 60; ++k) ASSERT_EQ(m.search_speaker(std::vector<float>{1, 0}, 0.35F), 1U);
  const std::vector<float> before = *m.centroid(1);
  ASSERT_EQ(m.search_speaker(std::vector<float>{1, 0.5F}, 0.35F), 1U);
  EXPECT_NEAR((*m.centroid(1))[1], (before[1] * 50 + 0.5F) / 51, 1e-7);
}

TEST(EmbeddingManager, FullRegistryGivesNearestUnchanged) {
  EmbeddingManager m(2);
  ASSERT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
  ASSERT_EQ(m.search_speaker(axis(1), 0.35F), 2U);
  // Unmatched (0.3 similarity to speaker 2 at best) in a full registry: nearest centroid, no update.
  const std::vector<float> far{0.1F, 0.3F, 0.9F, 0.0F};
  EXPECT_EQ(m.search_speaker(far, 0.35F), 2U);
  EXPECT_EQ(m.size(), 2U);
  EXPECT_EQ(m.count(2), 1U);
  EXPECT_EQ(*m.centroid(2), axis(1));
  EXPECT_EQ(m.exemplars(2).size(), 1U);
}

TEST(EmbeddingManager, ZeroAndNonFiniteEmbeddings) {
  const std::vector<float> zero(4, 0.0F);
  const std::vector<float> nan(4, std::numeric_limits<float>::quiet_NaN());
  {
    // Below the limit: nothing matches, so a new (never matching) speaker.
    EmbeddingManager m(100);
    ASSERT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
    EXPECT_EQ(m.search_speaker(zero, 0.35F), 2U);
    // A later real voice is not captured by the zero speaker.
    EXPECT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
  }
  for (const auto& bad : {zero, nan}) {
    // Full registry with nothing comparable: none, and nothing changed.
    EmbeddingManager m(1);
    ASSERT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
    EXPECT_EQ(m.search_speaker(bad, 0.35F), std::nullopt);
    EXPECT_EQ(m.size(), 1U);
    EXPECT_EQ(m.count(1), 1U);
  }
}

TEST(EmbeddingManager, LengthMismatchGivesNone) {
  EmbeddingManager m(100);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(m.search_speaker(axis(i), 0.35F), i + 1);
  {
    testing::ScopedLogCapture logs({.min_level = log::Level::warn});
    EXPECT_EQ(m.search_speaker(std::vector<float>{1, 0}, 0.35F), std::nullopt);
    EXPECT_EQ(logs->lines().size(), 1U);  // once per search, not once per speaker
  }
  EXPECT_EQ(m.size(), 3U);
  EXPECT_EQ(m.add({1, 0}), std::nullopt);
  EXPECT_EQ(m.size(), 3U);
  EXPECT_EQ(m.next_speaker_id(), 4U);
}

TEST(EmbeddingManager, LimitZeroResetAndLimitChange) {
  EmbeddingManager none(0);
  EXPECT_EQ(none.search_speaker(axis(0), 0.35F), std::nullopt);
  EXPECT_EQ(none.size(), 0U);

  EmbeddingManager m(1);
  ASSERT_EQ(m.search_speaker(axis(0), 0.35F), 1U);
  EXPECT_EQ(m.search_speaker(axis(1), 0.35F), 1U);  // full
  m.set_speaker_limit(3);
  EXPECT_EQ(m.search_speaker(axis(1), 0.35F), 2U);
  m.set_speaker_limit(1);  // below the size: nobody is removed
  EXPECT_EQ(m.size(), 2U);
  m.reset();
  EXPECT_EQ(m.size(), 0U);
  EXPECT_EQ(m.speaker_limit(), 1U);
  EXPECT_EQ(m.search_speaker(axis(2), 0.35F), 1U);
  EXPECT_EQ(m.count(1), 1U);
  EXPECT_EQ(*m.centroid(1), axis(2));
}

TEST(EmbeddingManager, AddSpeakerIgnoresLimitAndSerialises) {
  auto shared = make_embedding_manager(2);
  for (std::size_t i = 0; i < 3; ++i) add_speaker(*shared, axis(i));
  EXPECT_EQ(shared->manager.size(), 3U);
  for (SpeakerId id = 1; id <= 3; ++id) {
    EXPECT_EQ(shared->manager.count(id), 1U);
    EXPECT_EQ(shared->manager.exemplars(id).size(), 1U);
    EXPECT_EQ(*shared->manager.centroid(id), axis(id - 1));
  }
  // Concurrent adds all land, each under its own id.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) add_speaker(*shared, axis(3));
    });
  }
  threads.clear();
  EXPECT_EQ(shared->manager.size(), 203U);
  EXPECT_EQ(shared->manager.next_speaker_id(), 204U);
}

TEST(EmbeddingManager, CollectSpeakerEmbeddings) {
  auto blob = [](std::size_t floats, float first) {
    std::vector<std::uint8_t> b(floats * 4, 0);
    const auto bits = std::bit_cast<std::uint32_t>(first);
    for (int k = 0; k < 4; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (8 * k));
    return b;
  };
  const std::vector<StoredSpeakerEmbedding> rows{
      {7, std::string("Ann"), blob(512, 1.5F)},
      {8, std::nullopt, blob(511, 1.0F)},  // 2044 bytes: skipped
      {42, std::nullopt, blob(512, -2.25F)},
      {9, std::string("Bob"), {}},
  };
  const auto out = collect_speaker_embeddings(rows);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].label, "Ann");
  EXPECT_EQ(out[0].speaker_id, 7);
  EXPECT_EQ(out[0].embedding.size(), 512U);
  EXPECT_EQ(out[0].embedding[0], 1.5F);
  EXPECT_EQ(out[0].embedding[1], 0.0F);
  EXPECT_EQ(out[1].label, "speaker_42");
  EXPECT_EQ(out[1].embedding[0], -2.25F);
}

}  // namespace
}  // namespace vistrel::audio::speaker
