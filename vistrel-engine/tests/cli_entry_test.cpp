// Runs the real program: exit statuses and the files `status` prepares.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EngineCli : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("vl-cli-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  RunResult run(const std::string& args) {
    const char* bin = std::getenv("VISTREL_ENGINE_BIN");
    EXPECT_NE(bin, nullptr);
    auto cmd = fmt::format(
        "env -u VISTREL_LOG HOME='{0}/home' VISTREL_DATA_DIR='{0}/data' VISTREL_SYSTEM_LOG=off '{1}' {2} >'{0}/out' "
        "2>'{0}/err'",
        root_.string(), bin, args);
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(root_ / "out"), slurp(root_ / "err")};
  }

  fs::path root_;
  static inline int counter_ = 0;
};

std::string today_local() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

TEST_F(EngineCli, VersionHelpAndUsageStatuses) {
  auto v = run("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("0.4.15"), std::string::npos);

  auto none = run("");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Usage"), std::string::npos) << none.err;

  auto bad = run("no-such-command");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
}

TEST_F(EngineCli, StatusPreparesDataFolderMarkerAndLogFile) {
  auto dir = root_ / "d";
  auto r = run(fmt::format("status --data-dir '{}' --port 1", dir.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / ".metadata_never_index"));
  EXPECT_TRUE(fs::exists(dir / fmt::format("vistrel.{}.0.log", today_local())));
  EXPECT_NE(r.out.find("not running"), std::string::npos);
  EXPECT_NE(r.out.find("last capture: no data"), std::string::npos);
  EXPECT_NE(r.out.find("data size:    0 B"), std::string::npos);
}

TEST_F(EngineCli, StatusJsonKeysAreAlphabetical) {
  auto r = run(fmt::format("status --json --data-dir '{}' --port 1", (root_ / "j").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  auto first = r.out.find("\"audio_transcriptions\"");
  auto last = r.out.find("\"running\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(last, std::string::npos);
  EXPECT_LT(first, last);
}

TEST_F(EngineCli, UncreatableDataFolderFailsWithError) {
  { std::ofstream(root_ / "file") << "x"; }
  auto r = run(fmt::format("status --data-dir '{}'", (root_ / "file" / "sub").string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}
