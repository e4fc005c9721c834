#pragma once
// Check-digit, checksum and format tests of identifiers, one per detector that needs one.
// Each takes the matched text and returns true to keep the match; none fails or throws, and
// anything that does not fit the identifier's shape is false.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vistrel::redact {

using Validator = bool (*)(std::string_view text);

struct NamedValidator {
  std::string_view name;  // "luhn_valid", "validate_iban", ...
  Validator fn;
};

// The 93 distinct validators.
std::span<const NamedValidator> validators();
// nullptr when no validator has that name.
Validator validator_named(std::string_view name);

// Shared pieces.
std::vector<std::uint8_t> digits_of(std::string_view text);
bool luhn_valid(std::string_view text);
bool luhn11_valid(std::string_view text);
bool divisible_by_11(std::string_view text);
bool verhoeff_valid(std::span<const std::uint8_t> digits);
std::uint8_t mod11_two_stage_check_digit(std::span<const std::uint8_t> digits, std::size_t n);
bool base58check_valid(std::string_view text, std::string_view alphabet);
std::uint32_t bech32_polymod(std::span<const std::uint8_t> values);

// Keccak-256 as Ethereum uses it (domain byte 0x01, not SHA-3's 0x06).
std::array<std::uint8_t, 32> keccak256(std::string_view data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace vistrel::redact
