#include "vistrel/events/flags.hpp"

#include "vistrel/runtime/notify.hpp"

namespace vistrel::events {

runtime::Notify SCREEN_UNLOCK_NOTIFY;
runtime::Notify DISPLAY_CHANGE_NOTIFY;

}  // namespace vistrel::events
