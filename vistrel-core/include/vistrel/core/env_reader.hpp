#pragma once
// Environment access through an injectable reader, so that tests of code that reads
// variables never call setenv in a threaded binary.
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::core {

// The raw bytes of one variable, or nullopt when it is unset.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment (getenv; never writes it).
EnvReader process_env_reader();

// Reads from a fixed table (tests, or values captured once).
EnvReader map_env_reader(std::map<std::string, std::string, std::less<>> values);

// The first of `names`, in order, that is set, valid UTF-8 and not blank, trimmed of white space at
// both ends; nullopt when none is.
std::optional<std::string> env_first_nonempty(const EnvReader& env, std::initializer_list<std::string_view> names);

}  // namespace vistrel::core
