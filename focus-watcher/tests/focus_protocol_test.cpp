// The scripted watcher as a separate process over real pipes.
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "child_process.hpp"

namespace {

using Json = nlohmann::json;
using vistrel::testing::ChildProcess;

std::string program() {
  const char* p = std::getenv("FOCUS_WATCHER_SCRIPTED");
  return p ? p : "focus-watcher-scripted";
}

class FocusProtocolTest : public ::testing::Test {
 protected:
  std::string write_fixture(const Json& fixture) {
    const auto path = dir.file("fixture-" + std::to_string(++n) + ".json");
    std::ofstream(path) << fixture.dump();
    return path;
  }
  static Json running_fixture() {
    return Json::parse(R"({
      "parent_pid": 1,
      "frontmost": 200,
      "applications": [{"pid": 200, "name": "Editor", "focused": "e1"}, {"pid": 300, "name": "Other", "focused": "o1"}],
      "windows": [{"ref": "e1", "id": 21, "frame": {"x": 1, "y": 2, "width": 3, "height": 4}, "title": "t"},
                  {"ref": "o1", "id": 31, "frame": {"x": 0, "y": 0, "width": 9, "height": 9}, "title": "o"}],
      "window_list": [{"kCGWindowNumber": 40, "kCGWindowOwnerPID": 300,
                       "kCGWindowBounds": {"X": 0, "Y": 0, "Width": 50, "Height": 50}}]
    })");
  }
  vistrel::testing::TempDir dir{"focus-protocol"};
  int n = 0;
};

TEST_F(FocusProtocolTest, UntrustedWritesOneErrorLineAndExitsWith3) {
  ChildProcess child({program(), write_fixture({{"trusted", false}, {"untrusted_reason", "no display"}})});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.wait(), 3);
  EXPECT_EQ(child.read_rest(), "{\"type\":\"error\",\"reason\":\"not_trusted\"}\n");
  const auto err = child.read_stderr();
  EXPECT_NE(err.find("no display"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(FocusProtocolTest, EndOfInputExitsWithZeroAtOnceAndDropsAPartialLine) {
  ChildProcess child({program(), write_fixture(running_fixture())});
  ASSERT_TRUE(child.started());
  const auto first = child.read_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(Json::parse(*first)["type"], "focus");
  // Malformed lines are ignored and the program keeps running; the cut last line is never run.
  child.write("\n[]\n{\"cmd\":\"nope\"}\nnot json\n");
  child.write(R"({"cmd":"watch-rect","windowId":21,"rect":{"x":0,"y":0,"width":10,"height":10}})");
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(200)));
  child.close_input();
  EXPECT_EQ(child.wait(std::chrono::seconds(2)), 0);
  EXPECT_EQ(child.read_rest(), "");
}

TEST_F(FocusProtocolTest, CommandsOverPipes) {
  ChildProcess child({program(), write_fixture(running_fixture())});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.read_line());
  child.write(R"({"cmd":"watch-rect","windowId":21,"rect":{"x":0,"y":0,"width":10,"height":10}})"
              "\n");
  const auto covered = child.read_line();
  ASSERT_TRUE(covered);
  EXPECT_EQ(Json::parse(*covered), Json::parse(R"({"type":"covered","windowId":21,"covered":true})"));
  child.write(R"({"cmd":"activate","pid":300})"
              "\n");
  const auto focus = child.read_line();
  ASSERT_TRUE(focus);
  EXPECT_EQ(Json::parse(*focus)["windowId"], 31);
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(FocusProtocolTest, EveryLineIsOneStrictObjectWhenABurstMeetsTheEndOfInput) {
  auto fixture = running_fixture();
  fixture["notifications"] = Json::array();
  for (int i = 0; i < 20000; ++i) {
    fixture["notifications"].push_back({{"at_ms", 100}, {"kind", "ax"}, {"name", "AXMoved"}});
  }
  const auto path = write_fixture(fixture);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ChildProcess child({program(), path});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.read_line());
    // Close the input while frames stream out.
    const auto frame = child.read_line();
    ASSERT_TRUE(frame);
    child.close_input();
    const std::string rest = *frame + "\n" + child.read_rest();
    EXPECT_EQ(child.wait(), 0);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), '\n');
    std::size_t start = 0, lines = 0;
    for (std::size_t nl; (nl = rest.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
      const auto line = std::string_view(rest).substr(start, nl - start);
      const auto parsed = vistrel::core::parse_json(line);
      ASSERT_TRUE(parsed && parsed->is_object()) << "line " << lines << ": " << line;
      EXPECT_EQ((*parsed)["type"], "frame");
    }
    EXPECT_EQ(start, rest.size());
  }
}

}  // namespace
