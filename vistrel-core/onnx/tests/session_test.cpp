#include "vistrel/core/onnx/session.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::core::onnx {
namespace {

namespace fs = std::filesystem;

// The graphs of scripts/make-onnx-test-graphs.py, written once per suite run.
struct Graphs {
  fs::path dir = fs::temp_directory_path() / ("vistrel-onnx-graphs-" + std::to_string(::getpid()));
  Graphs() {
    fs::create_directories(dir);
    const std::string cmd = "/usr/bin/python3 '" + std::string(std::getenv("VISTREL_TEST_SOURCE_DIR")) +
                            "/scripts/make-onnx-test-graphs.py' '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot build the test graphs: " + cmd);
  }
  ~Graphs() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
const fs::path& graphs() {
  static const Graphs g;
  return g.dir;
}

TEST(OnnxSession, OpensAModelAndListsItsOutputsInOrder) {
  auto session = create_model_session(graphs() / "two_outputs.onnx");
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(collect_model_output_names(*session), (std::vector<std::string>{"a", "b"}));
}

TEST(OnnxSession, FilesOnnxRuntimeCannotLoadAreItsErrors) {
  vistrel::testing::TempDir dir;
  std::ofstream(dir.file("garbage.onnx")) << "this is not a model";
  for (const fs::path& p : {fs::path(dir.file("garbage.onnx")), fs::path(dir.file("missing.onnx"))}) {
    SCOPED_TRACE(p.string());
    auto session = create_model_session(p);
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().from_onnx_runtime());
    EXPECT_FALSE(session.error().message.empty());
  }
}

TEST(OnnxSession, OutputSelection) {
  using V = std::vector<std::string>;
  struct Case {
    V names;
    const char* requested;
    std::optional<std::string> picked;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"x", "output"}, "output", "output", ""},
      {{"anything"}, "output", "anything", ""},
      {{"a", "b"},
       "embs",
       std::nullopt,
       R"(model has no 'embs' output and 2 candidates with no safe default: ["a", "b"])"},
      {{}, "output", std::nullopt, "model exposes no outputs"},
  };
  for (const auto& c : cases) {
    auto got = select_model_output_name(c.names, c.requested);
    if (c.picked) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.picked);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_FALSE(got.error().from_onnx_runtime());
    }
  }
}

}  // namespace
}  // namespace vistrel::core::onnx
