#pragma once
// AT-SPI roles and states in the walk's AX terms.
#include <string_view>

#include <atspi/atspi.h>

namespace vistrel::a11y::atspi_map {

// `multi_line`: the element's state set holds MULTI_LINE (text areas); `in_menu_bar`: the
// element's parent is a menu bar (its menus and items are the bar's items).
std::string_view ax_role(AtspiRole role, bool multi_line, bool in_menu_bar = false);
// False for controls, bars, menus and text views: no web document lies below them.
bool may_hold_document(AtspiRole role);

}  // namespace vistrel::a11y::atspi_map
