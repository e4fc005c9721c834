// The api-serve tool as a process: it serves, and an interrupt or terminate ends it cleanly.
#include <csignal>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace {

TEST(ApiServeTool, StopsWithStatusZeroOnEachSignal) {
  const char* bin = std::getenv("VISTREL_API_SERVE_BIN");
  ASSERT_NE(bin, nullptr);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    vistrel::testing::TempDir dir("api-serve", vistrel::testing::TempDir::Env::untouched);
    auto child = vistrel::core::spawn(vistrel::core::Command(bin)
                                          .arg("--data-dir")
                                          .arg(dir.path().string())
                                          .arg("--port")
                                          .arg("0")
                                          .stdout_to(vistrel::core::Stdio::pipe()));
    ASSERT_TRUE(child);
    std::string out;
    while (out.find('\n') == std::string::npos) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 30'000), 0);
      char buf[256];
      const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(out.starts_with("listening on 127.0.0.1:")) << out;
    ASSERT_TRUE(child->signal(sig));
    auto status = child->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->has_value());
    EXPECT_TRUE((*status)->success()) << (*status)->to_string();
  }
}

}  // namespace
