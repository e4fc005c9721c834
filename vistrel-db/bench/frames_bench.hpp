#pragma once
#include <string>

// Runs the frame-write benchmark in `folder` (fresh queue.sqlite and raw.sqlite); keeps the
// databases when `keep`. Returns the process exit code.
int run_frames_bench(int frames, const std::string& folder, bool keep);
