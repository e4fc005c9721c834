// The log writer when the file calls misbehave: short and interrupted writes still land whole
// and in order, a full disk or a write of nothing fails the record, and the writer's count of
// the file's size stays what the disk holds.
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vistrel/engine/logging_files.hpp"
#include "vistrel/files/testing/fault_file_ops.hpp"

namespace {
using namespace vistrel::engine;
namespace fs = std::filesystem;

// What the next write calls do: take at most `take` bytes (0: nothing, returning 0), or fail
// with `err`. Once the script is used up writes pass through.
struct WriteStep {
  std::size_t take = SIZE_MAX;
  int err = 0;
};

class ScriptedWrites : public vistrel::files::ForwardingFileOps {
 public:
  explicit ScriptedWrites(std::deque<WriteStep> script) : script_(std::move(script)) {}
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (script_.empty()) return ForwardingFileOps::write(fd, data, size);
    const WriteStep s = script_.front();
    script_.pop_front();
    if (s.err != 0) {
      errno = s.err;
      return -1;
    }
    if (s.take == 0) return 0;
    return ForwardingFileOps::write(fd, data, std::min(size, s.take));
  }

 private:
  std::deque<WriteStep> script_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LogWriterFaults, ShortFailedAndEmptyWrites) {
  struct Case {
    const char* name;
    std::deque<WriteStep> script;
    int want;          // the errno the record fails with; 0: written whole, -1: the writer's write_zero
    std::string left;  // what the file holds after the record
  };
  const std::string record = "2025-03-01T12:00:00Z INFO one log record\n";
  const Case cases[] = {
      {"short writes", {{3}, {1}, {7}, {3}}, 0, record},
      {"interrupted", {{SIZE_MAX, EINTR}, {5}, {SIZE_MAX, EINTR}}, 0, record},
      {"disk full", {{SIZE_MAX, ENOSPC}}, ENOSPC, ""},
      {"full after a part", {{5}, {SIZE_MAX, ENOSPC}}, ENOSPC, record.substr(0, 5)},
      {"nothing written", {{0}}, -1, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string tmpl = (fs::temp_directory_path() / "vistrel-logfaults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    RollingLogConfig cfg;
    cfg.folder = dir;
    cfg.clock = LogClock{[] { return std::chrono::system_clock::time_point{std::chrono::seconds{1'740'830'400}}; },
                         locate_log_zone("UTC")};
    auto w = RollingLogWriter::open(cfg);
    ASSERT_TRUE(w.has_value());
    {
      ScriptedWrites ops(k.script);
      vistrel::files::ScopedFileOps scope(ops);
      auto r = w->write_all(record);
      if (k.want != 0) {
        ASSERT_FALSE(r.has_value());
        const std::error_code want =
            k.want < 0 ? make_error_code(LogWriteErrc::write_zero) : std::error_code(k.want, std::system_category());
        EXPECT_EQ(r.error(), want) << r.error().message();
      } else {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      }
    }
    EXPECT_EQ(slurp(w->current_path()), k.left);
    EXPECT_EQ(w->current_size(), k.left.size());
    // The next record goes in after what is there.
    ASSERT_TRUE(w->write_all("next\n"));
    EXPECT_EQ(slurp(w->current_path()), k.left + "next\n");
    EXPECT_EQ(w->current_size(), k.left.size() + 5);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST(LogWriterFaults, AFailedOpenAtTheSizeLimitFailsTheRecordAndTheNextOneTriesAgain) {
  std::string tmpl = (fs::temp_directory_path() / "vistrel-logfaults-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  RollingLogConfig cfg;
  cfg.folder = dir;
  cfg.max_file_size = 10;
  cfg.clock = LogClock{[] { return std::chrono::system_clock::time_point{std::chrono::seconds{1'740'830'400}}; },
                       locate_log_zone("UTC")};
  auto w = RollingLogWriter::open(cfg);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write_all("0123456789"));
  {
    vistrel::files::testing::FaultFileOps ops;
    ops.fail_next(vistrel::files::testing::Call::open, EMFILE);
    vistrel::files::ScopedFileOps scope(ops);
    auto r = w->write_all("more");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::error_code(EMFILE, std::system_category())) << r.error().message();
  }
  ASSERT_TRUE(w->write_all("back"));
  EXPECT_EQ(slurp(w->current_path()), "back");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
