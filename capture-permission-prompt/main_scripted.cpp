// The prompt over a scripted screen (test build, not installed): after the run it writes the
// number of capture requests the platform saw to <record-file>.
#include <fstream>
#include <memory>

#include "vistrel/sck_capture/scripted.hpp"

#include "prompt.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto platform = vistrel::sck_capture::make_scripted_platform_from_file(argv[1]);
  const int status = vistrel::capture_permission_prompt::run(*platform);
  const auto* scripted = dynamic_cast<vistrel::sck_capture::ScriptedPlatform*>(platform.get());
  std::ofstream(argv[2]) << (scripted ? scripted->capture_request_count() : -1) << "\n";
  return status;
}
