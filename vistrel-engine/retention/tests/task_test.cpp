// The retention task held and started again (vault lock and unlock, shutdown).
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/retention/state.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::retention {
namespace {

using namespace std::chrono_literals;

class TaskFolder {
 public:
  TaskFolder() {
    db_ = db::test::open_db(rt_, (dir_.path() / "db.sqlite").string());
    raw_ = db::test::open_raw((dir_.path() / "db.sqlite").string(), false);
    slot_ =
        std::make_shared<RetentionStateSlot>(dir_.path(), TaskTiming{.first_wait = 0s, .period = 300s, .pause = 0ms});
  }
  ~TaskFolder() {
    rt_.run(halt_retention_task(slot_));
    rt_.run(db_->close());
  }
  // A frame ten days old; retention at 3 days removes it.
  void old_frame() {
    const auto t =
        std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()) - std::chrono::days(10);
    db::test::exec(raw_, fmt::format("INSERT INTO frames (timestamp) VALUES ('{}')", db::format_db_timestamp(t)));
  }
  std::int64_t frames() {
    auto n = db::query_one<std::int64_t>(raw_, "SELECT COUNT(*) FROM frames");
    return n ? *n : -1;
  }
  // Until passes have recorded `n` records in all (polled in real time: the pass runs on the
  // blocking pool).
  bool wait_for_deleted(std::uint64_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(slot_->mutex());
        if (slot_->state() && slot_->state()->total_deleted == n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void resume() { rt_.run(resume_retention_task(db_, slot_)); }

  vistrel::testing::TempDir dir_;
  db::test::TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
  std::shared_ptr<RetentionStateSlot> slot_;
};

TEST(RetentionTask, HeldTaskStopsKeepsItsStateAndStartsAgain) {
  TaskFolder f;
  f.old_frame();
  auto trigger = std::make_shared<runtime::Notify>();
  {
    std::lock_guard lock(f.slot_->mutex());
    RetentionState st;
    st.retention_days = 3;
    st.mode = RetentionMode::All;
    st.trigger = trigger;
    st.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.slot_->state() = std::move(st);
  }
  f.resume();  // a first start, as the unlock would
  trigger->notify_one();
  ASSERT_TRUE(f.wait_for_deleted(1));

  f.rt_.run(halt_retention_task(f.slot_));
  {
    std::lock_guard lock(f.slot_->mutex());
    ASSERT_TRUE(f.slot_->state());
    EXPECT_TRUE(f.slot_->state()->enabled);
    EXPECT_EQ(f.slot_->state()->total_deleted, 1u);
    EXPECT_TRUE(f.slot_->state()->last_cleanup);
    EXPECT_FALSE(f.slot_->state()->task);
    EXPECT_TRUE(f.slot_->halted());
  }
  // Held: a trigger finds no task; its permit waits for the next one.
  f.old_frame();
  trigger->notify_one();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.frames(), 1);

  f.resume();
  EXPECT_TRUE(f.wait_for_deleted(2));
  EXPECT_EQ(f.frames(), 0);
  std::lock_guard lock(f.slot_->mutex());
  EXPECT_EQ(f.slot_->state()->total_deleted, 2u);
  EXPECT_FALSE(f.slot_->halted());
}

TEST(RetentionTask, ResumeLeavesADisabledOrMissingStateAlone) {
  TaskFolder f;
  f.resume();
  {
    std::lock_guard lock(f.slot_->mutex());
    EXPECT_FALSE(f.slot_->state());
    RetentionState st;
    st.enabled = false;
    st.trigger = std::make_shared<runtime::Notify>();
    st.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.slot_->state() = std::move(st);
  }
  f.rt_.run(halt_retention_task(f.slot_));
  f.resume();
  std::lock_guard lock(f.slot_->mutex());
  EXPECT_FALSE(f.slot_->state()->task);
}

// Any 32-bit count of days gives a cut-off: before the epoch it clamps (nothing is cleaned).
TEST(RetentionTask, CutoffClampsAtTheEpoch) {
  const UtcTime now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  EXPECT_EQ(days_before(now, 1), now - std::chrono::days(1));
  EXPECT_EQ(days_before(now, 20'088), now - std::chrono::days(20'088));  // 1970-01-02
  EXPECT_EQ(days_before(now, 20'090), UtcTime{});
  EXPECT_EQ(days_before(now, 4'294'967'295u), UtcTime{});
}

}  // namespace
}  // namespace vistrel::engine::retention
