#pragma once
#include <expected>
#include <memory>
#include <string>

#include "vistrel/dravel/dravel.hpp"

namespace vistrel::dravel {

std::shared_ptr<Backend> make_pulse_backend();
std::expected<std::shared_ptr<Backend>, std::string> make_scripted_backend_from_file(const std::string& path);
// Every query fails with this description (no devices, no defaults).
std::shared_ptr<Backend> make_failing_backend(std::string reason);

}  // namespace vistrel::dravel
