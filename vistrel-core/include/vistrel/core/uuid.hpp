#pragma once
// Random (version 4) UUIDs from the system's entropy source.
#include <string>

namespace vistrel::core {

// The 36-character hyphenated lower-case form.
std::string random_uuid_v4();

}  // namespace vistrel::core
