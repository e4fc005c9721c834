#pragma once
// Shell one-liners for suites that look at media with the real tools (ffmpeg, ffprobe): a path
// quoted for /bin/sh, and a command's standard output.
#include <cstdio>
#include <string>

namespace vistrel::testing {

// 'text' with every ' written as '\''.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What `command` (run by /bin/sh) wrote on its standard output; "" when it could not start.
inline std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace vistrel::testing
