// capture-permission-prompt: asks once for screen-capture access. Reads and writes nothing and
// exits with 0 whatever the answer.
#include <fcntl.h>
#include <unistd.h>

#include "prompt.hpp"

int main() {
  // libxcb writes a refused connection's reason to standard error; this program writes nothing.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(null);
  }
  auto platform = vistrel::sck_capture::make_x11_platform();
  return vistrel::capture_permission_prompt::run(*platform);
}
