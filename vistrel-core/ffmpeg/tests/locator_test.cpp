// The ffmpeg search order over a made-up program folder, PATH, HOME and current folder.
#include "vistrel/core/ffmpeg/locator.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace vistrel::core::ffmpeg {
namespace {

namespace fs = std::filesystem;

class FfmpegLocator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vistrel-locator-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (auto d : {"app/bin", "home/.local/bin", "home/tools", "path1", "path2", "cwd"})
      fs::create_directories(root_ / d);
    env_.executable = root_ / "app/bin/vistrel-engine";
    env_.home = (root_ / "home").string();
    env_.cwd = root_ / "cwd";
    env_.path_var = (root_ / "path1").string() + ":" + (root_ / "path2").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path tool(const std::string& rel) {
    fs::path p = root_ / rel;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path root_;
  LocatorEnv env_;
};

TEST_F(FfmpegLocator, SearchOrder) {
  // Only in the current folder: taken without an ffprobe check, once everything else failed.
  auto cwd = tool("cwd/ffmpeg");
  EXPECT_EQ(find_ffmpeg_path(env_), cwd);
  // PATH without ffprobe anywhere is passed over for ~/.local/bin with an ffprobe beside it.
  tool("path1/ffmpeg");
  auto local = tool("home/.local/bin/ffmpeg");
  tool("home/.local/bin/ffprobe");
  EXPECT_EQ(find_ffmpeg_path(env_), local);
  // PATH ffmpeg with an ffprobe elsewhere on PATH is a pair.
  tool("path2/ffprobe");
  EXPECT_EQ(find_ffmpeg_path(env_), root_ / "path1/ffmpeg");
  // Beside the program wins over everything, even without an ffprobe.
  auto beside = tool("app/bin/ffmpeg");
  EXPECT_EQ(find_ffmpeg_path(env_), beside);
}

TEST_F(FfmpegLocator, PathLookupLikeWhich) {
  auto t = tool("home/tools/probe-me");
  LocatorEnv env = env_;
  env.path_var = "~/tools";
  EXPECT_EQ(find_in_path("probe-me", env), fs::path(*env.home + "/tools") / "probe-me");
  std::ofstream(root_ / "path1/plain") << "x";  // not executable
  env.path_var = (root_ / "path1").string();
  EXPECT_FALSE(find_in_path("plain", env));
  env.path_var.reset();
  EXPECT_FALSE(find_in_path("probe-me", env));
  // A name with a slash is relative to the current folder.
  tool("cwd/rel");
  EXPECT_EQ(find_in_path("./rel", env), root_ / "cwd" / "./rel");
  (void)t;
}

TEST_F(FfmpegLocator, NothingFoundIsNoneAndTheCacheKeepsAnAnswer) {
  EXPECT_FALSE(find_ffmpeg_path(env_));
  set_ffmpeg_path_cached(fs::path("/opt/ffmpeg"));
  EXPECT_EQ(ffmpeg_path_cached(), fs::path("/opt/ffmpeg"));
  set_ffmpeg_path_cached(std::nullopt);
  EXPECT_FALSE(ffmpeg_path_cached());
}

}  // namespace
}  // namespace vistrel::core::ffmpeg
