#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/engine/calendar_speaker_id/dedup.hpp"
#include "vistrel/engine/calendar_speaker_id/names.hpp"
#include "vistrel/engine/calendar_speaker_id/own_voice.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "audio_db.hpp"
#include "embeddings.hpp"
#include "speaker_rows.hpp"

namespace vistrel::engine::calendar_speaker_id {
namespace {

using db::test::AudioDb;
using db::test::embedding_at_distance;
using db::test::insert_speaker;
using db::test::insert_speaker_embedding;
using db::test::insert_transcriptions;
using db::test::random_embedding;

TEST(SpeakerNaming, NameMatching) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
    bool for_merge;  // without the shared-first-name rule
  };
  const Case cases[] = {
      {"  Ann Lee ", "ann lee", true, true},
      {"", "", false, false},
      {"   ", "ann", false, false},
      {"ann", "  ", false, false},
      {"ann.lee@example.com", "Ann Lee", true, true},
      {"ann_lee+team@corp.io", "ann lee", true, true},
      {"Ann", "Ann Lee", true, true},
      {"Ann Lee", "Ann", true, true},
      {"An", "Ann", false, false},
      {"Ann Lee", "Ann Kim", true, false},
      {"A Lee", "A Kim", false, false},
      {"ann", "anna", false, false},
      {"ann", "ANN", true, true},
      {"Bo.", "bo", true, true},
      {"ÅSA", "åsa", true, true},
      {"ann.lee+a@x.org", "ann.lee+b@y.org", true, true},
      {"ann kim", "ann", true, true},
      {"bob", "ann", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("'{}' / '{}'", c.a, c.b));
    EXPECT_EQ(names_match(c.a, c.b), c.match);
    EXPECT_EQ(names_match(c.b, c.a), c.match);
    EXPECT_EQ(names_match_for_merge(c.a, c.b), c.for_merge);
    EXPECT_EQ(names_match_for_merge(c.b, c.a), c.for_merge);
  }
  EXPECT_EQ(normalize_speaker_name("Bo."), "bo ");
  EXPECT_EQ(normalize_speaker_name(" Ann.Lee+Work@Example.COM "), "ann lee");
  EXPECT_EQ(normalize_speaker_name("a+b"), "a+b");  // '+' only cut in an address

  struct Mail {
    const char* text;
    bool email;
  };
  for (const auto& m :
       {Mail{"ann@example.com", true}, Mail{"  ann@example.com \t", true}, Mail{"a@b@c", true}, Mail{"ann@", false},
        Mail{"@example.com", false}, Mail{"a@@b", false}, Mail{"Ann Lee", false}, Mail{"", false}}) {
    SCOPED_TRACE(m.text);
    EXPECT_EQ(looks_like_email(m.text), m.email);
  }
}

// Speakers with voices around one reference, each with a recent local transcription so the
// similarity query sees them.
struct Voices {
  AudioDb d;
  std::vector<float> ref = random_embedding(7);

  std::int64_t speaker(std::optional<std::string> name, double distance, int embeddings = 1, std::uint32_t dir = 2) {
    const std::vector<float> first = distance == 0 ? ref : embedding_at_distance(ref, distance, dir);
    const auto id = insert_speaker(d.raw(), {std::move(name), first});
    insert_speaker_embedding(d.raw(), id, first);
    // Further samples close to the first one: only the count matters.
    for (int i = 1; i < embeddings; ++i)
      insert_speaker_embedding(d.raw(), id, embedding_at_distance(first, 0.01, 100 + static_cast<std::uint32_t>(i)));
    insert_transcriptions(d.raw(), id, 1, true, 1'700'000'000 + id * 100, fmt::format("/data/{}.mp4", id));
    return id;
  }
  bool exists(std::int64_t id) { return d.value(fmt::format("SELECT COUNT(*) FROM speakers WHERE id = {}", id)) == 1; }
  std::string name_of(std::int64_t id) {
    return d.value<std::string>(fmt::format("SELECT COALESCE(name, '<null>') FROM speakers WHERE id = {}", id));
  }
  std::int64_t transcriptions_of(std::int64_t id) {
    return d.value(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE speaker_id = {}", id));
  }
};

TEST(SpeakerNaming, DedupKeepsTheSpeakerWithMoreSamples) {
  struct Case {
    const char* name;
    int named_samples;
    int look_alike_samples;
    bool named_survives;
  };
  for (const auto& c : {Case{"40 against 12", 40, 12, true}, Case{"reversed", 12, 40, false},
                        Case{"a tie: the look-alike absorbs", 5, 5, false}}) {
    SCOPED_TRACE(c.name);
    Voices v;
    const auto named = v.speaker("Ann Lee", 0, c.named_samples);
    const auto alike = v.speaker("ann", 0.2, c.look_alike_samples);
    v.d.run(dedup_named_speaker(v.d.db(), named, "Ann Lee"));
    const auto kept = c.named_survives ? named : alike;
    const auto gone = c.named_survives ? alike : named;
    EXPECT_TRUE(v.exists(kept));
    EXPECT_FALSE(v.exists(gone));
    EXPECT_EQ(v.transcriptions_of(kept), 2);
    EXPECT_EQ(v.d.value(fmt::format("SELECT COUNT(*) FROM speaker_embeddings WHERE speaker_id = {}", kept)),
              c.named_samples + c.look_alike_samples);
  }
}

TEST(SpeakerNaming, DedupSkipsUnnamedAndOtherPeopleAndMergesOnce) {
  Voices v;
  const auto named = v.speaker("Ann Lee", 0, 3);
  const auto unnamed = v.speaker(std::nullopt, 0.1, 1, 3);
  const auto other = v.speaker("Ann Kim", 0.12, 1, 4);  // same first name, another person
  const auto blank = v.speaker("  ", 0.14, 1, 5);
  const auto second = v.speaker("ann.lee@corp.io", 0.2, 1, 6);
  const auto third = v.speaker("Ann Lee", 0.25, 1, 7);
  const auto far = v.speaker("Ann Lee", 0.7, 1, 8);  // within 0.8, beyond the merge bound
  v.d.run(dedup_named_speaker(v.d.db(), named, "Ann Lee"));
  // The nearest look-alike that passes (the address) goes into the speaker with more samples;
  // one merge per call.
  EXPECT_TRUE(v.exists(named));
  EXPECT_FALSE(v.exists(second));
  EXPECT_EQ(v.transcriptions_of(named), 2);
  for (auto id : {unnamed, other, blank, third, far}) EXPECT_TRUE(v.exists(id)) << id;
  EXPECT_EQ(v.name_of(other), "Ann Kim");
}

TEST(SpeakerNaming, AliasCleanup) {
  struct Case {
    const char* name;
    const char* a;  // the speaker listed first
    const char* b;
    const char* survivor_name;
    bool merged;
  };
  const Case cases[] = {
      {"an address into the personal name", "ann lee", "ann.lee@corp.io", "ann lee", true},
      {"the same, listed the other way", "ann.lee@corp.io", "ann lee", "ann lee", true},
      {"the address without +tag wins", "ann.lee+work@corp.io", "ann.lee@corp.io", "ann.lee@corp.io", true},
      {"the same, listed the other way", "ann.lee@corp.io", "ann.lee+work@corp.io", "ann.lee@corp.io", true},
      {"two people sharing a first name stay apart", "Ann Lee", "Ann Kim", "", false},
      {"unrelated names stay apart", "Ann Lee", "Bob Stone", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Voices v;
    const auto a = v.speaker(c.a, 0);
    const auto b = v.speaker(c.b, 0.2);
    v.d.run(cleanup_speaker_aliases(v.d.db()));
    if (!c.merged) {
      EXPECT_EQ(v.name_of(a), c.a);
      EXPECT_EQ(v.name_of(b), c.b);
      continue;
    }
    ASSERT_NE(v.exists(a), v.exists(b));
    const auto kept = v.exists(a) ? a : b;
    EXPECT_EQ(v.name_of(kept), c.survivor_name);
    EXPECT_EQ(v.transcriptions_of(kept), 2);
  }
}

TEST(SpeakerNaming, AliasCleanupStartsOnlyFromWellFormedCentroidsAndAbsorbsSeveral) {
  Voices v;
  const auto main = v.speaker("ann lee", 0);
  const auto mail = v.speaker("ann.lee@corp.io", 0.1, 1, 3);
  const auto first = v.speaker("Ann", 0.2, 1, 4);
  const auto far = v.speaker("ann lee", 0.7, 1, 5);
  v.d.run(cleanup_speaker_aliases(v.d.db()));
  EXPECT_TRUE(v.exists(main));
  EXPECT_FALSE(v.exists(mail));
  EXPECT_FALSE(v.exists(first));
  EXPECT_TRUE(v.exists(far));  // voices 0.7 apart are not merged
  EXPECT_EQ(v.name_of(main), "ann lee");

  // A named speaker whose centroid is not 512 floats starts nothing, yet is found as a look-alike.
  Voices w;
  const auto odd = insert_speaker(w.d.raw(), {std::string("bo"), std::vector<float>(100, 0.5F)});
  insert_speaker_embedding(w.d.raw(), odd, w.ref);
  insert_transcriptions(w.d.raw(), odd, 1, true);
  const auto bo_mail = w.speaker("bo@x.org", 0.1);
  w.d.run(cleanup_speaker_aliases(w.d.db()));
  EXPECT_TRUE(w.exists(odd));
  EXPECT_FALSE(w.exists(bo_mail));
  EXPECT_EQ(w.name_of(odd), "bo");
}

TEST(SpeakerNaming, OwnVoiceTicks) {
  Voices v;
  const auto nine = insert_speaker(v.d.raw(), {});
  insert_transcriptions(v.d.raw(), nine, 9, true);
  const auto ghost = insert_speaker(v.d.raw(), {std::nullopt, std::nullopt, 1});
  insert_transcriptions(v.d.raw(), ghost, 50, true, 1'700'100'000);
  auto logs = testing::LogCapture::install();
  v.d.run(identify_user_speaker_once(v.d.db(), " Ann "));
  EXPECT_EQ(v.name_of(nine), "<null>");
  EXPECT_EQ(v.name_of(ghost), "<null>");  // a hallucination is never named
  EXPECT_TRUE(logs->contains("auto speaker identification: no dominant unnamed input speaker yet"));

  insert_transcriptions(v.d.raw(), nine, 1, true, 1'700'200'000);  // the 10th
  v.d.run(identify_user_speaker_once(v.d.db(), " Ann "));
  EXPECT_EQ(v.name_of(nine), " Ann ");  // stored with its blanks
  EXPECT_TRUE(
      logs->contains(fmt::format("auto speaker identification: named dominant input speaker {} as ' Ann '", nine)));
  log::install(nullptr);
}

TEST(SpeakerNaming, OwnVoiceNamesOnePerTickAndMergesOnlyCloseVoices) {
  Voices v;
  const auto thirty = v.speaker(std::nullopt, 0.7, 1, 3);
  insert_transcriptions(v.d.raw(), thirty, 29, true, 1'710'000'000);
  const auto twelve = v.speaker(std::nullopt, 0.1, 1, 4);
  insert_transcriptions(v.d.raw(), twelve, 11, true, 1'720'000'000);
  const auto user = v.speaker("Ann", 0);  // named earlier

  v.d.run(identify_user_speaker_once(v.d.db(), "Ann"));
  // The voice at 0.7 from the user's is named, not merged.
  EXPECT_TRUE(v.exists(thirty));
  EXPECT_EQ(v.name_of(thirty), "Ann");
  EXPECT_TRUE(v.exists(twelve));
  EXPECT_EQ(v.name_of(twelve), "<null>");

  v.d.run(identify_user_speaker_once(v.d.db(), "Ann"));
  // The voice at 0.1 is named and folded into the earlier speaker of that name.
  EXPECT_FALSE(v.exists(twelve) && v.exists(user));
  const auto survivor = v.exists(twelve) ? twelve : user;
  EXPECT_EQ(v.transcriptions_of(survivor), 13);
  EXPECT_EQ(v.name_of(survivor), "Ann");
}

TEST(SpeakerNaming, OwnVoiceWaitsAMinuteThenTicksEveryTwo) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  AudioDb d(clock);
  const auto a = insert_speaker(d.raw(), {});
  insert_transcriptions(d.raw(), a, 30, true);
  const auto b = insert_speaker(d.raw(), {});
  insert_transcriptions(d.raw(), b, 12, true, 1'710'000'000);
  auto named = [&](std::int64_t id) {
    return d.value(fmt::format("SELECT COUNT(*) FROM speakers WHERE id = {} AND name = 'Ann'", id)) == 1;
  };
  std::shared_ptr<db::DatabaseManager> shared(std::shared_ptr<db::DatabaseManager>{}, &d.db());
  const std::size_t before = clock->pending_timers();  // the database's own
  auto task = runtime::spawn(d.rt().rt().handle(), "own_voice", auto_identify_user_speaker(shared, "Ann"));
  ASSERT_TRUE(clock->wait_for_timers(before + 1));
  clock->advance(std::chrono::seconds(59));
  EXPECT_FALSE(named(a));
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(testing::eventually([&] { return named(a); }));
  // The next tick lies on the grid (180 s), so it fires even if it is set after the advance.
  EXPECT_FALSE(named(b));
  clock->advance(std::chrono::seconds(120));
  EXPECT_TRUE(testing::eventually([&] { return named(b); }));
  task.abort();
}

}  // namespace
}  // namespace vistrel::engine::calendar_speaker_id
