// main() of a test program that holds the suites of several files (cmake/Vistrel.cmake,
// vistrel_test PROGRAM). `--vistrel_test_source=<path>` keeps only the tests defined in that
// file (its path from the source root), so that CTest lists each file's tests under its own
// suite name; without it every test of the program runs, as with GoogleTest's own main.
// CMake's test discovery passes nothing but a filter to the listing, so
// `--gtest_filter=source=<path>` means the same.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kSourceFlag = "--vistrel_test_source=";
constexpr std::string_view kSourceFilter = "--gtest_filter=source=";

// TestInfo::file() is the path the compiler was given, absolute or relative to the build folder.
bool defined_in(std::string_view file, std::string_view source) {
  if (file == source) return true;
  return file.size() > source.size() && file.ends_with(source) && file[file.size() - source.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(kSourceFlag)) {
      source = a.substr(kSourceFlag.size());
    } else if (a.starts_with(kSourceFilter)) {
      source = a.substr(kSourceFilter.size());
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  ::testing::InitGoogleTest(&n, args.data());
  if (!source.empty()) {
    // Every test of the other files goes into the filter's negative part, so the filter CTest
    // (or the caller) gave still applies on top.
    std::string others;
    bool any = false;
    const auto& unit = *::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
      const auto& suite = *unit.GetTestSuite(s);
      for (int t = 0; t < suite.total_test_count(); ++t) {
        const auto& info = *suite.GetTestInfo(t);
        if (defined_in(info.file(), source)) {
          any = true;
          continue;
        }
        others += others.empty() ? "" : ":";
        others += std::string(info.test_suite_name()) + "." + info.name();
      }
    }
    if (!any) {
      std::fprintf(stderr, "no test of this program is defined in %s\n", source.c_str());
      return 1;
    }
    if (!others.empty()) {
      std::string filter = GTEST_FLAG_GET(filter);
      filter += filter.find('-') == std::string::npos ? "-" : ":";
      GTEST_FLAG_SET(filter, filter + others);
    }
  }
  return RUN_ALL_TESTS();
}
