#include "vistrel/core/pii_removal_testing.hpp"

#include <cstdint>

namespace vistrel::core::pii_removal::testing {

namespace {

std::string repeat(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() + unit.size() <= size) out += unit;
  return out;
}

std::string padded(std::string_view head, std::string_view fill, std::string_view tail, std::size_t size) {
  std::string out(head);
  const std::size_t room = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  out += repeat(fill, room);
  out += tail;
  return out;
}

// Deterministic mix of the pieces the other inputs are made of.
std::string mix(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kPieces[] = {"eyJ",    "-",     "KEY",         "=",
                                                 " ",      "\t",    "\n",          "@",
                                                 ".",      "://",   "a",           "Z",
                                                 "1",      "4111 ", "-----BEGIN",  "\xe2\x80\xa2",
                                                 "*",      ":",     "password",    "pin",
                                                 "bearer", "seed",  "backup code", "AB12",
                                                 "_",      "sk-",   "ghp_",        "\"private_key\"",
                                                 "\\n",    "+1",    "(555)",       "\xff",
                                                 "\xc3",   "\0"};
  std::string out;
  out.reserve(size + 16);
  std::uint64_t x = seed;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::string_view p = kPieces[x % std::size(kPieces)];
    if (p.empty()) p = std::string_view("\0", 1);
    out += p;
  }
  out.resize(size);
  return out;
}
using Generator = std::string (*)(std::size_t);

struct Named {
  const char* name;
  Generator make;
};

const Named kInputs[] = {
    {"jwt header runs", [](std::size_t size) { return std::string(repeat("eyJ-", size)); }},
    {"env keyword runs", [](std::size_t size) { return std::string(padded(" ", "KEY", "=", size)); }},
    {"auth white space", [](std::size_t size) { return std::string(padded("authorization", " ", "", size)); }},
    {"bearer tabs", [](std::size_t size) { return std::string(padded("Bearer", "\t", ":", size)); }},
    {"seed white space", [](std::size_t size) { return std::string(padded("seed phrase", " ", "", size)); }},
    {"backup code white space", [](std::size_t size) { return std::string(padded("backup codes", " ", "x", size)); }},
    {"iban near misses",
     [](std::size_t size) { return std::string(repeat("AB12CDEF1234567ABCDEFGHIJKLMNOPQ", size)); }},
    {"iban near misses spaced",
     [](std::size_t size) { return std::string(repeat("AB12CDEF1234567ABCDEFGHIJKLMNOPQ ", size)); }},
    {"digit run", [](std::size_t size) { return std::string(repeat("1", size)); }},
    {"digit groups", [](std::size_t size) { return std::string(repeat("1234 ", size)); }},
    {"digit dashes", [](std::size_t size) { return std::string(repeat("123-45-", size)); }},
    {"digit colon", [](std::size_t size) { return std::string(repeat("12345678:", size)); }},
    {"phone pieces", [](std::size_t size) { return std::string(repeat("+1 (555) 555-", size)); }},
    {"ip pieces", [](std::size_t size) { return std::string(repeat("255.", size)); }},
    {"fullwidth digits", [](std::size_t size) { return std::string(repeat("\xef\xbc\x91", size)); }},
    {"dot run", [](std::size_t size) { return std::string(repeat(".", size)); }},
    {"dot letter", [](std::size_t size) { return std::string(repeat("a.", size) + "@"); }},
    {"asterisk run", [](std::size_t size) { return std::string(repeat("*", size)); }},
    {"bullet run", [](std::size_t size) { return std::string(repeat("\xe2\x80\xa2", size)); }},
    {"bullet pairs",
     [](std::size_t size) { return std::string(repeat("\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2 ", size)); }},
    {"scheme runs", [](std::size_t size) { return std::string(repeat("://", size)); }},
    {"scheme words", [](std::size_t size) { return std::string(repeat("a://", size) + "@"); }},
    {"url user runs", [](std::size_t size) { return std::string(padded("https://", "a", ":b@", size)); }},
    {"url password runs",
     [](std::size_t size) { return std::string(padded("postgres://user:", "p", "", size) + "@"); }},
    {"at runs", [](std::size_t size) { return std::string(repeat("@", size)); }},
    {"at words", [](std::size_t size) { return std::string(repeat("a@", size)); }},
    {"email local run", [](std::size_t size) { return std::string(padded("", "a", "@", size)); }},
    {"pem begin runs", [](std::size_t size) { return std::string(repeat("-----BEGIN", size)); }},
    {"pem label run", [](std::size_t size) { return std::string(padded("-----BEGIN ", "A", "", size)); }},
    {"pem body",
     [](std::size_t size) {
       return std::string(padded("-----BEGIN PRIVATE KEY-----\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\n", "", size));
     }},
    {"pem json body",
     [](std::size_t size) {
       return std::string(padded("\"-----BEGIN PRIVATE KEY-----\\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef\\n", "", size));
     }},
    {"password keyword runs", [](std::size_t size) { return std::string(repeat("pin ", size)); }},
    {"password separators", [](std::size_t size) { return std::string(padded("password", " ", ":", size)); }},
    {"master white space", [](std::size_t size) { return std::string(padded("master", " ", "", size)); }},
    {"openai prefix runs", [](std::size_t size) { return std::string(repeat("sk-", size)); }},
    {"token class run", [](std::size_t size) { return std::string(padded("sk-", "-", "", size)); }},
    {"word dashes", [](std::size_t size) { return std::string(repeat("a-", size)); }},
    {"discord pieces", [](std::size_t size) { return std::string(repeat("abcdefghijklmnopqrstuvwx.abcdef.", size)); }},
    {"mailchimp pieces", [](std::size_t size) { return std::string(repeat("0123456789abcdef", size) + "-us"); }},
    {"azure keyword runs", [](std::size_t size) { return std::string(repeat("az_key", size)); }},
    {"upper run", [](std::size_t size) { return std::string(repeat("A", size)); }},
    {"invalid utf-8", [](std::size_t size) { return std::string(repeat("\xff\xfe\xc3(\xe2\x82", size)); }},
    {"mix 1", [](std::size_t size) { return std::string(mix(size, 0x9e3779b97f4a7c15ULL)); }},
    {"mix 2", [](std::size_t size) { return std::string(mix(size, 0xdeadbeefcafef00dULL)); }},
};

}  // namespace

std::size_t hostile_input_count() { return std::size(kInputs); }

HostileInput hostile_input(std::size_t index, std::size_t size) {
  return HostileInput{kInputs[index].name, kInputs[index].make(size)};
}

std::vector<HostileInput> hostile_inputs(std::size_t size) {
  std::vector<HostileInput> v;
  for (std::size_t i = 0; i < hostile_input_count(); ++i) v.push_back(hostile_input(i, size));
  return v;
}

}  // namespace vistrel::core::pii_removal::testing
