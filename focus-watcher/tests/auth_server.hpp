#pragma once
// An X server of its own that demands a cookie, with one authority file that holds it and one
// that holds a wrong one. Header-only, for the helper programs' suites.
#include <cstdlib>
#include <memory>
#include <string>

#include "vistrel/testing/temp_dir.hpp"

#include "child_process.hpp"

namespace vistrel::testing {

class AuthServer {
 public:
  AuthServer() {
    const std::string good_cookie = "0123456789abcdef0123456789abcdef";
    if (!xauth(good, ":0", good_cookie)) return;
    const char* xvfb = std::getenv("XVFB");
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{xvfb ? xvfb : "/usr/bin/Xvfb", "-displayfd", "1", "-auth", good, "-nolisten", "tcp"});
    const auto number = server_->read_line(std::chrono::seconds(10));
    if (!number) return;
    display = ":" + *number;
    if (xauth(good, display, good_cookie) && xauth(wrong, display, "fedcba9876543210fedcba9876543210")) ok = true;
  }

  bool ok = false;
  TempDir dir{"x-auth"};
  std::string good = dir.file("good"), wrong = dir.file("wrong");
  std::string display;

 private:
  static bool xauth(const std::string& file, const std::string& display, const std::string& cookie) {
    return std::system(("xauth -q -f " + file + " add " + display + " . " + cookie).c_str()) == 0;
  }
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace vistrel::testing
