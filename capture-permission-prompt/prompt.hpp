#pragma once
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::capture_permission_prompt {

// The request is made once; its answer is not what the caller learns it from (the permission
// check after the program has ended is), so the outcome never changes the exit status.
inline int run(sck_capture::ScreenPlatform& platform) {
  (void)platform.request_capture_access();
  return 0;
}

}  // namespace vistrel::capture_permission_prompt
