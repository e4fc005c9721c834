#pragma once
// The scripted accessibility backend: apps, focus, windows and attribute trees from a JSON
// fixture, with per-attribute latency (charged to the clock), failures, time-outs and a
// timeline of focus changes and notifications.
#include <memory>
#include <string>
#include <string_view>

#include "vistrel/a11y/platform/platform.hpp"

namespace vistrel::a11y {

// Errors name the file and the line:column of the fault.
A11yResult<std::shared_ptr<AxPlatform>> make_scripted_platform(const std::string& path,
                                                               std::shared_ptr<runtime::Clock> clock);
// `name` stands for the file in error messages.
A11yResult<std::shared_ptr<AxPlatform>> make_scripted_platform_from_text(std::string_view text, std::string_view name,
                                                                         std::shared_ptr<runtime::Clock> clock);

}  // namespace vistrel::a11y
