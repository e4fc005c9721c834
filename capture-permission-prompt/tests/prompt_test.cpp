// capture-permission-prompt is silent and ends with 0 whether or not the display can be used.
#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/testing/temp_dir.hpp"

#include "../../focus-watcher/tests/auth_server.hpp"
#include "../../focus-watcher/tests/child_process.hpp"

namespace {

using vistrel::testing::ChildProcess;
using namespace std::chrono_literals;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Runs `argv` and expects status 0 with nothing on either output.
void expect_silent_zero(const std::vector<std::string>& argv, const ChildProcess::Env& env) {
  ChildProcess child(argv, env);
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(child.read_rest(1s), "");
  EXPECT_EQ(child.read_stderr(1s), "");
}

TEST(Prompt, SilentWithStatusZeroWhateverTheDisplay) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-xvfb.sh";
  const std::string prompt = env_or("CAPTURE_PERMISSION_PROMPT", "capture-permission-prompt");
  expect_silent_zero({prompt}, {});
  expect_silent_zero({prompt}, {{}, {"DISPLAY"}});
  expect_silent_zero({prompt}, {{"DISPLAY=:987"}, {}});
}

TEST(Prompt, SilentWithStatusZeroWhenTheAuthorityIsRefused) {
  vistrel::testing::AuthServer server;
  ASSERT_TRUE(server.ok);
  // The server does refuse the wrong cookie, and takes the right one.
  const auto probe = [&](const std::string& auth) {
    ChildProcess c({"/usr/bin/xprop", "-root", "WM_NAME"}, {{"DISPLAY=" + server.display, "XAUTHORITY=" + auth}, {}});
    return c.wait(10s);
  };
  ASSERT_NE(probe(server.wrong), 0);
  ASSERT_EQ(probe(server.good), 0);
  expect_silent_zero({env_or("CAPTURE_PERMISSION_PROMPT", "capture-permission-prompt")},
                     {{"DISPLAY=" + server.display, "XAUTHORITY=" + server.wrong}, {}});
}

TEST(Prompt, RequestsAccessExactlyOnce) {
  vistrel::testing::TempDir dir{"prompt-scripted"};
  const auto script = dir.file("screen.json"), record = dir.file("record");
  for (const char* preflight : {"true", "false"}) {
    SCOPED_TRACE(preflight);
    std::ofstream(script) << R"({"preflight": )" << preflight << "}";
    expect_silent_zero(
        {env_or("CAPTURE_PERMISSION_PROMPT_SCRIPTED", "capture-permission-prompt-scripted"), script, record}, {});
    std::ifstream in(record);
    std::string count;
    std::getline(in, count);
    EXPECT_EQ(count, "1");
  }
}

}  // namespace
