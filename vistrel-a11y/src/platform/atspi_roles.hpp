#pragma once
// AT-SPI roles and states in the walk's AX terms.
#include <string_view>

#include <atspi/atspi.h>

namespace vistrel::a11y::atspi_map {

// `multi_line`: the element's state set holds MULTI_LINE (text areas).
std::string_view ax_role(AtspiRole role, bool multi_line);

}  // namespace vistrel::a11y::atspi_map
