// api-serve --pipes as a process: a pipe.md installed over HTTP is read back, its (empty) runs come
// from the database, and a terminate still ends the server cleanly.
#include <csignal>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(PipesApiServe, InstallsTheExampleAndServesIt) {
  const char* bin = std::getenv("VISTREL_API_SERVE_BIN");
  const char* example = std::getenv("VISTREL_EXAMPLE_PIPE");
  ASSERT_NE(bin, nullptr);
  ASSERT_NE(example, nullptr);
  vistrel::testing::TempDir dir("pipes-api-serve", vistrel::testing::TempDir::Env::untouched);
  auto child = vistrel::core::spawn(vistrel::core::Command(bin)
                                        .arg("--data-dir")
                                        .arg(dir.path().string())
                                        .arg("--port")
                                        .arg("0")
                                        .arg("--pipes")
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
  const std::string prefix = "listening on ";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  const std::string base = "http://" + out.substr(prefix.size(), out.find('\n') - prefix.size());

  auto client = vistrel::core::curl_http_client();
  auto send = [&](std::string method, std::string path, std::optional<std::string> body = std::nullopt) {
    vistrel::core::HttpRequest r;
    r.method = std::move(method);
    r.url = base + path;
    if (body) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = *body;
    }
    r.timeout = 30s;
    auto got = client->send(r);
    EXPECT_TRUE(got);
    return got ? *got : vistrel::core::HttpResponse{};
  };
  auto installed = send("POST", "/pipes/install", json{{"source", example}}.dump());
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.body, R"({"name":"daily","success":true})");
  auto got = send("GET", "/pipes/daily");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body)["data"]["config"]["title"], "Daily summary");
  auto runs = send("GET", "/pipes/daily/executions");
  EXPECT_EQ(runs.status, 200);
  EXPECT_EQ(runs.body, R"({"data":[]})");

  ASSERT_TRUE(child->signal(SIGTERM));
  auto status = child->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->success()) << (*status)->to_string();
}

}  // namespace
