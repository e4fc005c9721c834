// capture-permission-prompt: asks once for screen-capture access. Reads and writes nothing and
// exits with 0 whatever the answer.
#include "prompt.hpp"

int main() {
  auto platform = vistrel::sck_capture::make_x11_platform();
  return vistrel::capture_permission_prompt::run(*platform);
}
