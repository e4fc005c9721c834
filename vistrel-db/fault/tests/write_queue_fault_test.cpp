// The write queue on a disk that fills up, fails its syncs or loses power: every submitter
// hears of a failure, what was reported written is there, and the file stays consistent with
// no operation half applied.
#include <map>

#include "vistrel/db/fault/fault_vfs.hpp"
#include "vistrel/db/testing/test_util.hpp"

namespace vistrel::db::fault {
namespace {

using namespace std::chrono_literals;
using test::scalar;
using Reply = DbResult<WriteReply>;
using ReplyRx = runtime::oneshot::Receiver<Reply>;

boost::asio::awaitable<std::vector<Reply>> await_all(std::vector<ReplyRx> rxs) {
  std::vector<Reply> out;
  for (auto& rx : rxs) {
    auto r = co_await rx.recv();
    out.push_back(r ? std::move(*r) : Reply(std::unexpected(DbError::pool_closed())));
  }
  co_return out;
}

// One submitted write: an audio chunk and its transcription, two rows that go together.
WriteOp chunk_with_text(const std::string& file) {
  InsertAudioChunkWithTranscription op;
  op.file_path = file;
  op.transcription = "words of " + file;
  op.transcription_engine = "test";
  op.device = "mic";
  return op;
}

enum class Fault { none, full_disk, failed_sync };

struct Case {
  const char* name;
  Fault fault;
  std::uint64_t bytes = 0;  // what the full disk still takes
  bool crash = false;       // power cut after the faulty writes instead of a clean close
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WriteQueueFault : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto v = FaultVfs::install();
    ASSERT_TRUE(v) << v.error().to_string();
    vfs = std::move(*v);
    cfg = test::test_config();
    cfg.vfs = std::string(kFaultVfsName);
    cfg.write_queue.acquire_wait = 2s;
    rt = std::make_unique<test::TestRuntime>();
    db = test::open_db(*rt, path, cfg);
  }
  void TearDown() override {
    if (db) (void)rt->run(db->close());
    db.reset();
    rt.reset();
  }
  // Sends `n` writes at once (so that they share batches) and waits for every reply.
  void submit_round(const std::string& tag, int n) {
    std::vector<ReplyRx> rxs;
    std::vector<std::string> files;
    auto q = db->write_queue();
    ASSERT_TRUE(q);
    for (int i = 0; i < n; ++i) {
      files.push_back(fmt::format("/fault/{}/{}.mp4", tag, i));
      auto [tx, rx] = runtime::oneshot::channel<Reply>();
      ASSERT_TRUE(q->try_send(PendingWrite{chunk_with_text(files.back()), std::move(tx)}));
      rxs.push_back(std::move(rx));
    }
    q.reset();
    auto replies = rt->run(await_all(std::move(rxs)));
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!replies[i]) last_error = replies[i].error().to_string();
      reported[files[i]] = replies[i].has_value();
    }
  }
  std::size_t failures() const {
    std::size_t n = 0;
    for (const auto& [file, ok] : reported) n += ok ? 0 : 1;
    return n;
  }

  test::TempDir dir;
  std::string path = dir.file("db.sqlite");
  std::unique_ptr<FaultVfs> vfs;
  DbConfig cfg;
  std::unique_ptr<test::TestRuntime> rt;
  std::shared_ptr<DatabaseManager> db;
  std::map<std::string, bool> reported;  // file -> the submitter heard of success
  std::string last_error;
};

TEST_P(WriteQueueFault, SubmittersHearOfFailuresAndTheFileStaysConsistent) {
  const Case& k = GetParam();
  submit_round("before", 20);
  ASSERT_EQ(failures(), 0u) << last_error;
  // A fresh WAL: its first commit syncs the header.
  ASSERT_TRUE(rt->run(db->wal_checkpoint()));

  if (k.fault == Fault::full_disk) vfs->fail_writes_after(k.bytes);
  if (k.fault == Fault::failed_sync) vfs->fail_syncs(true);
  for (int round = 0; round < 4; ++round) submit_round(fmt::format("during{}", round), 25);
  const std::size_t failed_during = failures();
  if (k.fault != Fault::none) {
    EXPECT_GT(failed_during, 0u) << "the fault never reached a submitter";
    EXPECT_NE(last_error, "");
  }
  vfs->clear_faults();
  // The queue recovers once the disk does.
  submit_round("after", 20);
  EXPECT_EQ(failures(), failed_during) << last_error;

  if (k.crash) {
    vfs->crash();
    (void)rt->run(db->close());
    db.reset();
    ASSERT_TRUE(vfs->restart());
  } else {
    ASSERT_TRUE(rt->run(db->close()));
    db.reset();
  }

  // Reopened through the manager (migrations, recovery of the WAL) and written to again.
  db = test::open_db(*rt, path, cfg);
  auto more = rt->run(db->submit(chunk_with_text("/fault/reopened.mp4")));
  ASSERT_TRUE(more) << more.error().to_string();
  ASSERT_TRUE(rt->run(db->close()));
  db.reset();

  auto c = test::open_raw(path, false);
  EXPECT_EQ(scalar<std::string>(c, "PRAGMA integrity_check"), "ok");
  std::size_t present = 0;
  for (const auto& [file, ok] : reported) {
    SCOPED_TRACE(file);
    auto chunks = c.cached("SELECT count(*) FROM audio_chunks WHERE file_path = ?1");
    chunks->bind_all(file);
    const auto n_chunks = *fetch_one<std::int64_t>(*chunks);
    auto texts = c.cached(
        "SELECT count(*) FROM audio_transcriptions t JOIN audio_chunks a ON a.id = t.audio_chunk_id "
        "WHERE a.file_path = ?1");
    texts->bind_all(file);
    const auto n_texts = *fetch_one<std::int64_t>(*texts);
    // Both rows of a write or neither.
    EXPECT_EQ(n_chunks, n_texts);
    EXPECT_LE(n_chunks, 1);
    // A write reported failed left nothing; one reported done is there unless the power
    // cut took it before its sync (synchronous=NORMAL).
    if (!ok) {
      EXPECT_EQ(n_chunks, 0);
    }
    if (ok && !k.crash) {
      EXPECT_EQ(n_chunks, 1);
    }
    present += static_cast<std::size_t>(n_chunks);
  }
  // No transcription outlived its chunk.
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT count(*) FROM audio_transcriptions"),
            static_cast<std::int64_t>(present) + 1);
  EXPECT_EQ(scalar<std::string>(c, "PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, WriteQueueFault,
                         ::testing::Values(Case{"no_fault_clean_close", Fault::none},
                                           Case{"no_fault_crash", Fault::none, 0, true},
                                           Case{"disk_full_at_once", Fault::full_disk, 0},
                                           Case{"disk_full_mid_frame", Fault::full_disk, 6000},
                                           Case{"disk_full_after_some_batches", Fault::full_disk, 120'000},
                                           Case{"disk_full_then_crash", Fault::full_disk, 6000, true},
                                           Case{"sync_fails", Fault::failed_sync},
                                           Case{"sync_fails_then_crash", Fault::failed_sync, 0, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vistrel::db::fault
