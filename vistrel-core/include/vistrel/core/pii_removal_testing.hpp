#pragma once
// Hostile texts for the PII pass, shared by its tests and its benchmark: each is built to make a
// backtracking engine rescan or re-split runs, and must still take linear time.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::core::pii_removal::testing {

struct HostileInput {
  std::string name;
  std::string text;
};

// Every hostile input, each about `size` bytes (never cut inside a UTF-8 sequence unless the
// input is meant to be invalid).
std::vector<HostileInput> hostile_inputs(std::size_t size);
std::size_t hostile_input_count();
HostileInput hostile_input(std::size_t index, std::size_t size);

}  // namespace vistrel::core::pii_removal::testing
