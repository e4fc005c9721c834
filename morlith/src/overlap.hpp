#pragma once
#include "vistrel/morlith/event_store.hpp"

namespace vistrel::morlith {

// Whether an occurrence lies in the query window [ws, we): it starts before the end and ends
// after the start; one without length counts when it starts inside.
inline bool overlaps(Instant start, Instant end, Instant ws, Instant we) {
  return start < we && (end > ws || (end <= start && start >= ws));
}

}  // namespace vistrel::morlith
