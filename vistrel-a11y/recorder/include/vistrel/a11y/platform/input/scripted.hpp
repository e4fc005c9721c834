#pragma once
// The scripted input backend (tap and clipboard from one JSON script; see scripted_input.cpp
// for the format). Errors name the file and the line:column of the fault.
#include "vistrel/a11y/platform/input/input_tap.hpp"

namespace vistrel::a11y::input {

std::expected<std::shared_ptr<InputBackend>, InputError> make_scripted_input(const std::string& path,
                                                                             std::shared_ptr<runtime::Clock> clock);
std::expected<std::shared_ptr<InputBackend>, InputError> make_scripted_input_from_text(
    std::string_view text, std::string_view name, std::shared_ptr<runtime::Clock> clock);

}  // namespace vistrel::a11y::input
