#include "vistrel/a11y/recorder/swap_cell.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vistrel::a11y::recorder {
namespace {

TEST(UiRecorderScriptedSwapCell, ReadersSeeWholeValuesWhileWritersSwap) {
  SwapCell<std::string> cell(std::make_shared<const std::string>("v0"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto v = cell.load();
        if (!v || v->empty() || (*v)[0] != 'v') ++bad;
      }
    });
  }
  std::thread w1([&] {
    for (int i = 0; i < 20000; ++i) cell.store(std::make_shared<const std::string>("v" + std::to_string(i)));
  });
  std::thread w2([&] {
    for (int i = 0; i < 20000; ++i) cell.store(std::make_shared<const std::string>("vv"));
  });
  w1.join();
  w2.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  cell.store(nullptr);
  EXPECT_EQ(cell.load(), nullptr);
}

}  // namespace
}  // namespace vistrel::a11y::recorder
