#include "vistrel/redact/validators.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include <arpa/inet.h>
#include <openssl/evp.h>

namespace vistrel::redact {

namespace {

using Digits = std::vector<std::uint8_t>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// A 10, B 11, ... Z 35, either case.
int letter_value(char c) { return upper(c) - 'A' + 10; }

// ASCII letters and digits in order; `fold` upper-cases the letters.
std::string alnum(std::string_view t, bool fold) {
  std::string out;
  for (char c : t)
    if (is_digit(c) || is_alpha(c)) out.push_back(fold ? upper(c) : c);
  return out;
}

// Decodes one UTF-8 character at `i` (advancing it); invalid bytes decode as themselves.
char32_t next_char(std::string_view t, std::size_t& i) {
  const auto b = static_cast<unsigned char>(t[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len <= 1 || i + len > t.size()) {
    ++i;
    return b;
  }
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(t[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string non_space_chars(std::string_view t) {
  std::u32string out;
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = next_char(t, i);
    if (!unicode_space(c)) out.push_back(c);
  }
  return out;
}

std::string_view trimmed(std::string_view t) {
  std::size_t begin = 0;
  while (begin < t.size()) {
    std::size_t i = begin;
    if (!unicode_space(next_char(t, i))) break;
    begin = i;
  }
  std::size_t end = t.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!unicode_space(next_char(t, i)) || i != end) break;
    end = start;
  }
  return t.substr(begin, end - begin);
}

int weighted(const Digits& d, std::initializer_list<int> weights, std::size_t from = 0) {
  int s = 0;
  std::size_t i = from;
  for (int w : weights) s += w * d[i++];
  return s;
}

bool luhn(const Digits& d) {
  if (d.size() < 2) return false;
  int sum = 0;
  bool dbl = false;
  for (std::size_t i = d.size(); i-- > 0;) {
    int v = d[i];
    if (dbl) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

bool starts_with(const Digits& d, std::initializer_list<int> prefix) {
  std::size_t i = 0;
  for (int p : prefix)
    if (i >= d.size() || d[i++] != p) return false;
  return true;
}

std::uint64_t number(const Digits& d, std::size_t from, std::size_t to) {
  std::uint64_t n = 0;
  for (std::size_t i = from; i < to; ++i) n = n * 10 + d[i];
  return n;
}

// ISO 7064 MOD 11,10 check digit over the first n digits.
int mod11_10(const Digits& d, std::size_t n) {
  int p = 10;
  for (std::size_t i = 0; i < n; ++i) {
    int s = (p + d[i]) % 10;
    if (s == 0) s = 10;
    p = (2 * s) % 11;
  }
  return (11 - p) % 10;
}

// ISO 7064 MOD 97-10 over letters and digits; -1 on any other character.
int mod97(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (is_digit(c))
      v = (10 * v + (c - '0')) % 97;
    else if (is_alpha(c))
      v = (100 * v + letter_value(c)) % 97;
    else
      return -1;
  }
  return v;
}

// 0 when r < 2, else 11 - r.
int eleven_minus_low0(int r) { return r < 2 ? 0 : 11 - r; }
// r = 1 fails (-1); 0 when r = 0, else 11 - r.
int eleven_minus_fail1(int r) { return r == 1 ? -1 : r == 0 ? 0 : 11 - r; }

constexpr std::string_view kSpanishLetters = "TRWAGMYFPDXBNJZSQVHLCKE";
constexpr std::string_view kFinnishChecks = "0123456789ABCDEFHJKLMNPRSTUVWXY";
constexpr std::string_view kPpsLetters = "WABCDEFGHIJKLMNOPQRSTUV";
constexpr std::string_view kSingaporeLetters = "XWUTRQPNMLKJZIHGFEDCBA";
constexpr std::string_view kChineseChecks = "10X98765432";
constexpr std::string_view kBitcoinAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kXrpAlphabet = "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz";
constexpr std::string_view kBech32Charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t kBech32Generators[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
constexpr std::uint32_t kBech32mConstant = 0x2bc830a3;

constexpr std::uint8_t kVerhoeffD[10][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5},
                                             {2, 3, 4, 0, 1, 7, 8, 9, 5, 6}, {3, 4, 0, 1, 2, 8, 9, 5, 6, 7},
                                             {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
                                             {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3},
                                             {8, 7, 6, 5, 9, 3, 2, 1, 0, 4}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr std::uint8_t kVerhoeffP[8][10] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4},
                                            {5, 8, 0, 3, 7, 9, 6, 1, 4, 2}, {8, 9, 1, 6, 0, 4, 3, 5, 2, 7},
                                            {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
                                            {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};

// VIN transliteration, A..Z; 0 marks I, O and Q (invalid).
constexpr std::uint8_t kVinValues[26] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 0, 7, 0, 9, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr int kVinWeights[17] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};
constexpr int kItalianOdd[26] = {1,  0,  5, 7, 9, 13, 15, 17, 19, 21, 2,  4,  18,
                                 20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};
constexpr int kTaiwanCodes[26] = {10, 11, 12, 13, 14, 15, 16, 17, 34, 18, 19, 20, 21,
                                  22, 35, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31, 33};

// --- Luhn family -------------------------------------------------------------------------------

bool validate_south_africa_id(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 13 && luhn(d);
}
bool validate_uae_emirates_id(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 15 && starts_with(d, {7, 8, 4}) && luhn(d);
}
bool validate_saudi_arabia_id(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && (d[0] == 1 || d[0] == 2) && luhn(d);
}
bool validate_australia_ihi(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 16 && starts_with(d, {8, 0, 0, 3, 6, 0}) && luhn(d);
}
bool validate_esim_eid(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 32 && starts_with(d, {8, 9}) && luhn(d);
}
bool validate_iccid(std::string_view t) {
  const Digits d = digits_of(t);
  return (d.size() == 19 || d.size() == 20) && starts_with(d, {8, 9}) && luhn(d);
}
bool validate_sweden_personnummer(std::string_view t) {
  Digits d = digits_of(t);
  if (d.size() == 12) d.erase(d.begin(), d.begin() + 2);
  return d.size() == 10 && luhn(d);
}
bool validate_sweden_vat(std::string_view t) {
  Digits d = digits_of(t);
  if (d.size() != 12 || d[10] != 0 || d[11] != 1) return false;
  d.resize(10);
  return luhn(d);
}
bool validate_israel_teudat_zehut(std::string_view t) {
  Digits d = digits_of(t);
  if (d.empty() || d.size() > 9) return false;
  d.insert(d.begin(), 9 - d.size(), 0);
  return luhn(d);
}
bool validate_us_npi(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 10 || (d[0] != 1 && d[0] != 2)) return false;
  Digits full = {8, 0, 8, 4, 0};
  full.insert(full.end(), d.begin(), d.end());
  return luhn(full);
}
bool validate_france_vat(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 11) return false;
  const std::uint64_t s = number(d, 2, 11);
  if (number(d, 0, 2) != (12 + 3 * (s % 97)) % 97) return false;
  return luhn(Digits(d.begin() + 2, d.end()));
}
bool validate_isin(std::string_view t) {
  const std::string s = alnum(t, false);
  if (s.size() != 12 || !is_alpha(s[0]) || !is_alpha(s[1]) || !is_digit(s[11])) return false;
  Digits d;
  for (std::size_t i = 0; i < 11; ++i) {
    if (is_digit(s[i])) {
      d.push_back(static_cast<std::uint8_t>(s[i] - '0'));
    } else {
      const int v = letter_value(s[i]);
      d.push_back(static_cast<std::uint8_t>(v / 10));
      d.push_back(static_cast<std::uint8_t>(v % 10));
    }
  }
  d.push_back(static_cast<std::uint8_t>(s[11] - '0'));
  return luhn(d);
}
bool validate_credit_card(std::string_view t) {
  const Digits d = digits_of(t);
  const std::size_t n = d.size();
  if (n < 12 || n > 19 || !luhn(d)) return false;
  const auto p2 = number(d, 0, 2), p3 = number(d, 0, 3), p4 = number(d, 0, 4), p6 = number(d, 0, 6);
  if (d[0] == 4 && (n == 13 || n == 16 || n == 19)) return true;
  if (((p2 >= 51 && p2 <= 55) || (p4 >= 2221 && p4 <= 2720)) && n == 16) return true;
  if ((p2 == 34 || p2 == 37) && n == 15) return true;
  if ((p2 == 65 || p4 == 6011 || (p3 >= 644 && p3 <= 649)) && (n == 16 || n == 19)) return true;
  if ((p2 == 36 || p2 == 38 || (p3 >= 300 && p3 <= 305)) && (n == 14 || n == 16)) return true;
  if (p4 >= 3528 && p4 <= 3589 && (n == 16 || n == 19)) return true;
  if (p2 == 62 && n >= 16 && n <= 19) return true;
  return p6 >= 622126 && p6 <= 622925;
}
bool validate_ecuador_cedula(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 10) return false;
  const auto prov = number(d, 0, 2);
  if (!((prov >= 1 && prov <= 24) || prov == 30)) return false;
  int sum = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    int v = d[i];
    if (i % 2 == 0) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  return (10 - sum % 10) % 10 == d[9];
}

// --- weighted sums modulo 10 -------------------------------------------------------------------

bool validate_us_aba_routing(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 9 && weighted(d, {3, 7, 1, 3, 7, 1, 3, 7, 1}) % 10 == 0;
}
bool validate_poland_pesel(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 11 && (10 - weighted(d, {1, 3, 7, 9, 1, 3, 7, 9, 1, 3}) % 10) % 10 == d[10];
}
bool validate_australia_medicare(std::string_view t) {
  const Digits d = digits_of(t);
  if ((d.size() != 10 && d.size() != 11) || d[0] < 2 || d[0] > 6) return false;
  return weighted(d, {1, 3, 7, 9, 1, 3, 7, 9}) % 10 == d[8];
}
bool validate_switzerland_ahv(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 13 || !starts_with(d, {7, 5, 6})) return false;
  int s = 0;
  for (std::size_t i = 0; i < 12; ++i) s += d[i] * (i % 2 == 0 ? 1 : 3);
  return (10 - s % 10) % 10 == d[12];
}
bool validate_austria_vat(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 8) return false;
  int s = 0;
  for (std::size_t i = 0; i < 7; ++i) s += i % 2 == 0 ? d[i] : d[i] / 5 + 2 * (d[i] % 5);
  return (10 - (s + 4) % 10) % 10 == d[7];
}
bool validate_hungary_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 8 && weighted(d, {9, 7, 3, 1, 9, 7, 3, 1}) % 10 == 0;
}
bool validate_estonia_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 9 && weighted(d, {3, 7, 1, 3, 7, 1, 3, 7, 1}) % 10 == 0;
}
bool validate_uruguay_ci(std::string_view t) {
  Digits d = digits_of(t);
  if (d.size() < 2 || d.size() > 8) return false;
  const int check = d.back();
  d.pop_back();
  d.insert(d.begin(), 7 - d.size(), 0);
  return (10 - weighted(d, {2, 9, 8, 7, 6, 3, 4}) % 10) % 10 == check;
}
bool validate_us_dea(std::string_view t) {
  std::string s;
  for (char c : t)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') s.push_back(c);
  if (s.size() != 9 || !is_alpha(s[0]) || !is_alpha(s[1])) return false;
  int e[7];
  for (int i = 0; i < 7; ++i) {
    if (!is_digit(s[2 + i])) return false;
    e[i] = s[2 + i] - '0';
  }
  return (e[0] + e[2] + e[4] + 2 * (e[1] + e[3] + e[5])) % 10 == e[6];
}
bool validate_taiwan_id(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 10 || !is_alpha(s[0])) return false;
  for (std::size_t i = 1; i < 10; ++i)
    if (!is_digit(s[i])) return false;
  const int c = kTaiwanCodes[s[0] - 'A'];
  int sum = c / 10 + 9 * (c % 10);
  for (std::size_t i = 1; i <= 8; ++i) sum += (s[i] - '0') * static_cast<int>(9 - i);
  sum += s[9] - '0';
  return sum % 10 == 0;
}
bool validate_cusip(std::string_view t) {
  const std::u32string s = non_space_chars(t);
  if (s.size() != 9) return false;
  int sum = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char32_t c = s[i];
    int v;
    if (c >= '0' && c <= '9')
      v = static_cast<int>(c - '0');
    else if (c < 0x80 && is_alpha(static_cast<char>(c)))
      v = letter_value(static_cast<char>(c));
    else if (c == '*')
      v = 36;
    else if (c == '@')
      v = 37;
    else if (c == '#')
      v = 38;
    else
      return false;
    if (i % 2 == 1) v *= 2;
    sum += v / 10 + v % 10;
  }
  return s[8] >= '0' && s[8] <= '9' && static_cast<int>(s[8] - '0') == (10 - sum % 10) % 10;
}
bool validate_sedol(std::string_view t) {
  const std::string s = alnum(t, false);
  if (s.size() != 7) return false;
  constexpr int w[6] = {1, 3, 1, 7, 3, 9};
  int sum = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    int v;
    if (is_digit(s[i])) {
      v = s[i] - '0';
    } else {
      if (std::string_view("AEIOU").find(upper(s[i])) != std::string_view::npos) return false;
      v = letter_value(s[i]);
    }
    sum += v * w[i];
  }
  return is_digit(s[6]) && s[6] - '0' == (10 - sum % 10) % 10;
}

// --- weighted sums modulo 11 -------------------------------------------------------------------

bool validate_brazil_cpf(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 11 || std::all_of(d.begin(), d.end(), [&](std::uint8_t x) { return x == d[0]; })) return false;
  int r1 = (10 * weighted(d, {10, 9, 8, 7, 6, 5, 4, 3, 2})) % 11;
  if (r1 == 10) r1 = 0;
  int r2 = (10 * weighted(d, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2})) % 11;
  if (r2 == 10) r2 = 0;
  return r1 == d[9] && r2 == d[10];
}
bool validate_brazil_cnpj(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 14) return false;
  const int c1 = eleven_minus_low0(weighted(d, {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}) % 11);
  const int c2 = eleven_minus_low0(weighted(d, {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2}) % 11);
  return c1 == d[12] && c2 == d[13];
}
bool validate_norway_fodselsnummer(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 11) return false;
  auto k = [](int s) {
    int v = 11 - s % 11;
    return v == 11 ? 0 : v;
  };
  const int k1 = k(weighted(d, {3, 7, 6, 1, 8, 9, 4, 5, 2}));
  const int k2 = k(weighted(d, {5, 4, 3, 2, 7, 6, 5, 4, 3, 2}));
  return k1 != 10 && k2 != 10 && k1 == d[9] && k2 == d[10];
}
bool validate_south_korea_rrn(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 13 && (11 - weighted(d, {2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5}) % 11) % 10 == d[12];
}
bool validate_thailand_national_id(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 13 && (11 - weighted(d, {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2}) % 11) % 10 == d[12];
}
bool validate_japan_my_number(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 12 && eleven_minus_low0(weighted(d, {6, 5, 4, 3, 2, 7, 6, 5, 4, 3, 2}) % 11) == d[11];
}
bool validate_portugal_nif(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 9 && eleven_minus_low0(weighted(d, {9, 8, 7, 6, 5, 4, 3, 2}) % 11) == d[8];
}
bool validate_iran_national_id(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 10) return false;
  const int r = weighted(d, {10, 9, 8, 7, 6, 5, 4, 3, 2}) % 11;
  return (r < 2 ? r : 11 - r) == d[9];
}
bool validate_colombia_nit(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() < 7 || d.size() > 16) return false;
  constexpr int w[15] = {3, 7, 13, 17, 19, 23, 29, 37, 41, 43, 47, 53, 59, 67, 71};
  int s = 0;
  for (std::size_t k = 0; k + 1 < d.size(); ++k) s += d[d.size() - 2 - k] * w[k];
  const int r = s % 11;
  return (r < 2 ? r : 11 - r) == d.back();
}
bool validate_nhs_number(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && eleven_minus_fail1(weighted(d, {10, 9, 8, 7, 6, 5, 4, 3, 2}) % 11) == d[9];
}
bool validate_slovenia_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 8 && eleven_minus_fail1(weighted(d, {8, 7, 6, 5, 4, 3, 2}) % 11) == d[7];
}
bool validate_finland_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 8 && eleven_minus_fail1(weighted(d, {7, 9, 10, 5, 8, 4, 2}) % 11) == d[7];
}
bool validate_iceland_kennitala(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && eleven_minus_fail1(weighted(d, {3, 2, 7, 6, 5, 4, 3, 2}) % 11) == d[8];
}
bool validate_uk_utr(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && eleven_minus_fail1(weighted(d, {6, 7, 8, 9, 10, 5, 4, 3, 2}, 1) % 11) == d[0];
}
bool validate_jmbg(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 13) return false;
  int s = 0;
  for (int i = 0; i < 6; ++i) s += (7 - i) * (d[i] + d[i + 6]);
  return eleven_minus_fail1(s % 11) == d[12];
}
bool validate_kuwait_civil_id(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 12 || d[0] < 1 || d[0] > 3) return false;
  return 11 - weighted(d, {2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2}) % 11 == d[11];
}
bool validate_argentina_cuit(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 11) return false;
  const int r = weighted(d, {5, 4, 3, 2, 7, 6, 5, 4, 3, 2}) % 11;
  return (r == 0 ? 0 : r == 1 ? 9 : 11 - r) == d[10];
}
bool validate_poland_nip(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 10) return false;
  const int r = weighted(d, {6, 5, 7, 2, 3, 4, 5, 6, 7}) % 11;
  return r != 10 && r == d[9];
}
bool validate_austria_svnr(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 10) return false;
  const int r = weighted(d, {3, 7, 9, 0, 5, 8, 4, 2, 1, 6}) % 11;
  return r != 10 && r == d[3];
}
bool validate_greece_afm(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 9 && (weighted(d, {256, 128, 64, 32, 16, 8, 4, 2}) % 11) % 10 == d[8];
}
bool validate_bulgaria_egn(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && (weighted(d, {2, 4, 8, 5, 10, 9, 7, 3, 6}) % 11) % 10 == d[9];
}
bool validate_romania_cnp(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 13) return false;
  const int r = weighted(d, {2, 7, 9, 1, 4, 6, 3, 5, 8, 2, 7, 9}) % 11;
  return (r == 10 ? 1 : r) == d[12];
}
bool validate_russia_inn(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 12) return false;
  return (weighted(d, {7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) % 11) % 10 == d[10] &&
         (weighted(d, {3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) % 11) % 10 == d[11];
}
bool validate_latvia_personal(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 11 && ((weighted(d, {10, 5, 8, 4, 2, 1, 6, 3, 7, 9}) + 1) % 11) % 10 == d[10];
}
bool validate_ukraine_rnokpp(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 10) return false;
  const int r = ((weighted(d, {-1, 5, 7, 9, 4, 6, 10, 5, 7}) % 11) + 11) % 11;
  return r % 10 == d[9];
}
bool validate_estonia_isikukood(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 11 && mod11_two_stage_check_digit(d, 10) == d[10];
}
bool validate_lithuania_personal(std::string_view t) { return validate_estonia_isikukood(t); }
bool validate_kazakhstan_iin(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 12 && mod11_two_stage_check_digit(d, 11) == d[11];
}
bool validate_germany_tax_id(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 11 && d[0] != 0 && mod11_10(d, 10) == d[10];
}
bool validate_germany_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 9 && d[0] != 0 && mod11_10(d, 8) == d[8];
}
bool validate_croatia_oib(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 11 && mod11_10(d, 10) == d[10];
}
bool validate_netherlands_bsn(std::string_view t) {
  Digits d = digits_of(t);
  if (d.size() == 8) d.insert(d.begin(), 0);
  if (d.size() != 9) return false;
  const int s = weighted(d, {9, 8, 7, 6, 5, 4, 3, 2, -1});
  return s != 0 && s % 11 == 0;
}
bool validate_australia_tfn(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 9 && weighted(d, {1, 4, 3, 7, 5, 8, 6, 9, 10}) % 11 == 0;
}
bool validate_denmark_cvr(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 8 && weighted(d, {2, 7, 6, 5, 4, 3, 2, 1}) % 11 == 0;
}
bool validate_denmark_cpr(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && weighted(d, {4, 3, 2, 7, 6, 5, 4, 3, 2, 1}) % 11 == 0;
}
bool validate_latvia_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 11 && d[0] > 3 && weighted(d, {9, 1, 4, 8, 3, 10, 2, 5, 7, 6, 1}) % 11 == 3;
}
bool validate_turkey_tc_kimlik(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 11 || d[0] == 0) return false;
  const int odd = d[0] + d[2] + d[4] + d[6] + d[8], even = d[1] + d[3] + d[5] + d[7];
  const int c10 = ((7 * odd - even) % 10 + 10) % 10;
  int sum10 = 0;
  for (int i = 0; i < 10; ++i) sum10 += d[i];
  return c10 == d[9] && sum10 % 10 == d[10];
}
bool validate_new_zealand_ird(std::string_view t) {
  Digits d = digits_of(t);
  if (d.size() != 8 && d.size() != 9) return false;
  const int check = d.back();
  d.pop_back();
  d.insert(d.begin(), 8 - d.size(), 0);
  int r = weighted(d, {3, 2, 7, 6, 5, 4, 3, 2}) % 11;
  if (r == 1) {
    r = weighted(d, {7, 4, 3, 2, 5, 2, 7, 6}) % 11;
    if (r == 1) return false;
  }
  return (r == 0 ? 0 : 11 - r) == check;
}
bool validate_chile_rut(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() < 2) return false;
  int sum = 0;
  for (std::size_t k = 0; k + 1 < s.size(); ++k) {
    const char c = s[s.size() - 2 - k];
    if (!is_digit(c)) return false;
    sum += (c - '0') * static_cast<int>(2 + k % 6);
  }
  const int r = sum % 11;
  const char want = r == 0 ? '0' : r == 1 ? 'K' : static_cast<char>('0' + 11 - r);
  return s.back() == want;
}
bool validate_hong_kong_hkid(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 8 && s.size() != 9) return false;
  const std::size_t letters = s.size() - 7;
  for (std::size_t i = 0; i < letters; ++i)
    if (!is_alpha(s[i])) return false;
  for (std::size_t i = letters; i < letters + 6; ++i)
    if (!is_digit(s[i])) return false;
  const int first = letters == 2 ? letter_value(s[0]) : 36;
  const int second = letter_value(s[letters - 1]);
  int sum = 9 * first + 8 * second;
  for (std::size_t i = 0; i < 6; ++i) sum += (s[letters + i] - '0') * static_cast<int>(7 - i);
  const int r = sum % 11;
  const char want = r == 0 ? '0' : r == 1 ? 'A' : static_cast<char>('0' + 11 - r);
  return s.back() == want;
}
bool validate_singapore_nric(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 9 || std::string_view("STFG").find(s[0]) == std::string_view::npos || !is_alpha(s[8])) return false;
  constexpr int w[7] = {2, 7, 6, 5, 4, 3, 2};
  int sum = (s[0] == 'T' || s[0] == 'G') ? 4 : 0;
  for (std::size_t i = 0; i < 7; ++i) {
    if (!is_digit(s[1 + i])) return false;
    sum += (s[1 + i] - '0') * w[i];
  }
  const std::size_t offset = (s[0] == 'S' || s[0] == 'T') ? 11 : 0;
  return kSingaporeLetters[offset + sum % 11] == s[8];
}
bool validate_ireland_pps(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 8 && s.size() != 9) return false;
  int sum = 0;
  for (std::size_t i = 0; i < 7; ++i) {
    if (!is_digit(s[i])) return false;
    sum += (s[i] - '0') * static_cast<int>(8 - i);
  }
  if (!is_alpha(s[7])) return false;
  if (s.size() == 9) {
    if (!is_alpha(s[8])) return false;
    sum += 9 * (s[8] - 'A' + 1);
  }
  return kPpsLetters[sum % 23] == s[7];
}
bool validate_spain_dni(std::string_view t) {
  const std::string s = alnum(t, false);
  if (s.size() != 9 || !is_alpha(s[8])) return false;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_digit(s[i])) return false;
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  return kSpanishLetters[n % 23] == upper(s[8]);
}
bool validate_spain_nie(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 9 || !is_alpha(s[8])) return false;
  const std::size_t lead = std::string_view("XYZ").find(s[0]);
  if (lead == std::string_view::npos) return false;
  std::uint64_t n = lead;
  for (std::size_t i = 1; i < 8; ++i) {
    if (!is_digit(s[i])) return false;
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  return kSpanishLetters[n % 23] == s[8];
}
bool validate_china_resident_id(std::string_view t) {
  const std::string s = alnum(t, false);
  if (s.size() != 18) return false;
  constexpr int w[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    if (!is_digit(s[i])) return false;
    sum += (s[i] - '0') * w[i];
  }
  return kChineseChecks[sum % 11] == upper(s[17]);
}

// --- other moduli, tables and formats -------------------------------------------------------

bool validate_iban(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() < 15 || s.size() > 34 || !is_alpha(s[0]) || !is_alpha(s[1]) || !is_digit(s[2]) || !is_digit(s[3]))
    return false;
  return mod97(s.substr(4) + s.substr(0, 4)) == 1;
}
bool validate_lei(std::string_view t) {
  const std::string s = alnum(t, false);
  return s.size() == 20 && mod97(s) == 1;
}
bool validate_belgium_national_number(std::string_view t) {
  const Digits d = digits_of(t);
  if (d.size() != 11) return false;
  const std::uint64_t n = number(d, 0, 9), k = number(d, 9, 11);
  return k == 97 - n % 97 || k == 97 - (2000000000ULL + n) % 97;
}
bool validate_belgium_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 10 && number(d, 8, 10) == 97 - number(d, 0, 8) % 97;
}
bool validate_france_nir(std::string_view t) {
  std::string s = alnum(t, true);
  if (s.size() != 15 || !is_digit(s[13]) || !is_digit(s[14])) return false;
  std::string body = s.substr(0, 13);
  if (auto p = body.find("2A"); p != std::string::npos) body.replace(p, 2, "19");
  if (auto p = body.find("2B"); p != std::string::npos) body.replace(p, 2, "18");
  if (body.size() != 13 || !std::all_of(body.begin(), body.end(), is_digit)) return false;
  const std::uint64_t n = std::stoull(body);
  const std::uint64_t key = static_cast<std::uint64_t>((s[13] - '0') * 10 + (s[14] - '0'));
  return key == 97 - n % 97;
}
bool validate_luxembourg_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 8 && number(d, 0, 6) % 89 == number(d, 6, 8);
}
bool validate_malta_vat(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 8 && weighted(d, {3, 4, 6, 7, 8, 9, 10, 1}) % 37 == 0;
}
bool validate_finland_hetu(std::string_view t) {
  const std::u32string s = non_space_chars(t);
  if (s.size() != 11) return false;
  std::uint64_t n = 0;
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  const char32_t c = s[10];
  if (c >= 0x80) return false;
  return kFinnishChecks[n % 31] == upper(static_cast<char>(c));
}
bool validate_italy_codice_fiscale(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 16 || !is_alpha(s[15])) return false;
  int sum = 0;
  for (std::size_t i = 0; i < 15; ++i) {
    const char c = s[i];
    const int idx = is_digit(c) ? c - '0' : c - 'A';
    sum += i % 2 == 0 ? kItalianOdd[idx] : idx;
  }
  return s[15] == static_cast<char>('A' + sum % 26);
}
bool validate_vin(std::string_view t) {
  const std::string s = alnum(t, false);
  if (s.size() != 17 || std::none_of(s.begin(), s.end(), is_alpha)) return false;
  int sum = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    int v;
    if (is_digit(s[i])) {
      v = s[i] - '0';
    } else {
      v = kVinValues[upper(s[i]) - 'A'];
      if (v == 0) return false;
    }
    sum += v * kVinWeights[i];
  }
  const int r = sum % 11;
  return upper(s[8]) == (r == 10 ? 'X' : static_cast<char>('0' + r));
}
bool validate_india_aadhaar(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 12 && d[0] >= 2 && verhoeff_valid(d);
}
bool validate_india_abha(std::string_view t) {
  const Digits d = digits_of(t);
  return d.size() == 14 && verhoeff_valid(d);
}
bool validate_us_medicare_mbi(std::string_view t) {
  const std::string s = alnum(t, true);
  if (s.size() != 11) return false;
  auto letter = [](char c) { return is_alpha(c) && std::string_view("BILOSZ").find(c) == std::string_view::npos; };
  if (!(s[0] >= '1' && s[0] <= '9')) return false;
  for (std::size_t i : {1, 4, 7, 8})
    if (!letter(s[i])) return false;
  for (std::size_t i : {2, 5})
    if (!letter(s[i]) && !is_digit(s[i])) return false;
  for (std::size_t i : {3, 6, 9, 10})
    if (!is_digit(s[i])) return false;
  return true;
}
bool validate_ipv6(std::string_view t) {
  const std::size_t cut = t.find_first_of("%/");
  const std::string addr(t.substr(0, cut));
  if (addr.size() >= 64 || addr.find('\0') != std::string::npos) return false;
  in6_addr out;
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}
bool validate_btc_address(std::string_view t) {
  const std::string_view s = trimmed(t);
  return s.size() >= 26 && s.size() <= 35 && (s[0] == '1' || s[0] == '3') && base58check_valid(s, kBitcoinAlphabet);
}
bool validate_litecoin_address(std::string_view t) {
  const std::string_view s = trimmed(t);
  return s.size() >= 26 && s.size() <= 35 && (s[0] == 'L' || s[0] == 'M') && base58check_valid(s, kBitcoinAlphabet);
}
bool validate_xrp_address(std::string_view t) {
  const std::string_view s = trimmed(t);
  return s.size() >= 25 && s.size() <= 35 && s[0] == 'r' && base58check_valid(s, kXrpAlphabet);
}
bool validate_btc_bech32_address(std::string_view t) {
  const std::string_view raw = trimmed(t);
  const bool has_lower = std::any_of(raw.begin(), raw.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool has_upper = std::any_of(raw.begin(), raw.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (has_lower && has_upper) return false;
  std::string s(raw);
  for (char& c : s) c = lower(c);
  const std::size_t sep = s.rfind('1');
  if (sep == std::string::npos) return false;
  const std::string hrp = s.substr(0, sep), data = s.substr(sep + 1);
  if (hrp != "bc" && hrp != "tb") return false;
  if (data.size() < 7 || data.size() > 87) return false;
  std::vector<std::uint8_t> values;
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c & 31));
  std::uint8_t version = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t v = kBech32Charset.find(data[i]);
    if (v == std::string_view::npos) return false;
    if (i == 0) version = static_cast<std::uint8_t>(v);
    values.push_back(static_cast<std::uint8_t>(v));
  }
  if (version > 16) return false;
  const std::uint32_t chk = bech32_polymod(values);
  return version == 0 ? chk == 1 : chk == kBech32mConstant;
}
bool validate_ethereum_address(std::string_view t) {
  std::string_view s = t;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.size() != 40) return false;
  bool any_upper = false, any_lower = false;
  for (char c : s) {
    if (!is_digit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    any_upper = any_upper || (c >= 'A' && c <= 'F');
    any_lower = any_lower || (c >= 'a' && c <= 'f');
  }
  if (!any_upper || !any_lower) return true;
  std::string folded(s);
  for (char& c : folded) c = lower(c);
  const auto hash = keccak256(folded);
  for (std::size_t i = 0; i < 40; ++i) {
    if (!is_alpha(s[i])) continue;
    const int nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 0x0F;
    if ((nibble >= 8) != (s[i] >= 'A' && s[i] <= 'F')) return false;
  }
  return true;
}

// --- Keccak-f[1600] -----------------------------------------------------------------------------

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRotations[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

std::uint64_t rotl(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

void keccak_f(std::uint64_t a[25]) {
  for (std::uint64_t rc : kRoundConstants) {
    std::uint64_t c[5], d[5], b[25];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRotations[x + 5 * y]);
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y) a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    a[0] ^= rc;
  }
}

}  // namespace

std::array<std::uint8_t, 32> keccak256(std::string_view data) {
  constexpr std::size_t kRate = 136;
  std::uint64_t state[25] = {};
  auto absorb = [&](const unsigned char* block) {
    for (std::size_t i = 0; i < kRate / 8; ++i) {
      std::uint64_t lane = 0;
      for (int b = 7; b >= 0; --b) lane = (lane << 8) | block[i * 8 + static_cast<std::size_t>(b)];
      state[i] ^= lane;
    }
    keccak_f(state);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  while (n >= kRate) {
    absorb(p);
    p += kRate;
    n -= kRate;
  }
  unsigned char last[kRate] = {};
  std::memcpy(last, p, n);
  last[n] ^= 0x01;
  last[kRate - 1] ^= 0x80;
  absorb(last);
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::vector<std::uint8_t> digits_of(std::string_view text) {
  std::vector<std::uint8_t> d;
  for (char c : text)
    if (is_digit(c)) d.push_back(static_cast<std::uint8_t>(c - '0'));
  return d;
}

bool luhn_valid(std::string_view text) { return luhn(digits_of(text)); }
bool luhn11_valid(std::string_view text) {
  const Digits d = digits_of(text);
  return d.size() == 11 && luhn(d);
}
bool divisible_by_11(std::string_view text) {
  const Digits d = digits_of(text);
  return d.size() == 10 && number(d, 0, 10) % 11 == 0;
}

bool verhoeff_valid(std::span<const std::uint8_t> digits) {
  int c = 0;
  std::size_t i = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it, ++i) {
    if (*it > 9) return false;
    c = kVerhoeffD[c][kVerhoeffP[i % 8][*it]];
  }
  return c == 0;
}

std::uint8_t mod11_two_stage_check_digit(std::span<const std::uint8_t> digits, std::size_t n) {
  n = std::min(n, digits.size());
  int s = 0;
  for (std::size_t i = 0; i < n; ++i) s += digits[i] * static_cast<int>(i % 9 + 1);
  int r = s % 11;
  if (r == 10) {
    s = 0;
    for (std::size_t i = 0; i < n; ++i) s += digits[i] * static_cast<int>((i + 2) % 9 + 1);
    r = s % 11;
    if (r == 10) r = 0;
  }
  return static_cast<std::uint8_t>(r);
}

bool base58check_valid(std::string_view text, std::string_view alphabet) {
  if (text.empty() || alphabet.size() != 58) return false;
  std::vector<std::uint8_t> bytes{0};  // least significant first
  for (char ch : text) {
    const std::size_t digit = alphabet.find(ch);
    if (digit == std::string_view::npos) return false;
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    for (std::uint8_t& b : bytes) {
      carry += 58u * b;
      b = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  for (char ch : text) {
    if (ch != alphabet[0]) break;
    bytes.push_back(0);
  }
  std::reverse(bytes.begin(), bytes.end());
  if (bytes.size() < 5) return false;
  const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 4);
  const auto first = sha256(payload);
  const auto second = sha256(std::string_view(reinterpret_cast<const char*>(first.data()), first.size()));
  return std::equal(second.begin(), second.begin() + 4, bytes.end() - 4);
}

std::uint32_t bech32_polymod(std::span<const std::uint8_t> values) {
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t b = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((b >> i) & 1) chk ^= kBech32Generators[i];
  }
  return chk;
}

namespace {
#define VISTREL_V(n) \
  NamedValidator { "validate_" #n, validate_##n }
const NamedValidator kValidators[] = {
    NamedValidator{"luhn_valid", luhn_valid},
    NamedValidator{"luhn11_valid", luhn11_valid},
    NamedValidator{"divisible_by_11", divisible_by_11},
    VISTREL_V(south_africa_id),
    VISTREL_V(uae_emirates_id),
    VISTREL_V(saudi_arabia_id),
    VISTREL_V(australia_ihi),
    VISTREL_V(esim_eid),
    VISTREL_V(iccid),
    VISTREL_V(sweden_personnummer),
    VISTREL_V(sweden_vat),
    VISTREL_V(israel_teudat_zehut),
    VISTREL_V(us_npi),
    VISTREL_V(france_vat),
    VISTREL_V(isin),
    VISTREL_V(credit_card),
    VISTREL_V(ecuador_cedula),
    VISTREL_V(us_aba_routing),
    VISTREL_V(poland_pesel),
    VISTREL_V(australia_medicare),
    VISTREL_V(switzerland_ahv),
    VISTREL_V(austria_vat),
    VISTREL_V(hungary_vat),
    VISTREL_V(estonia_vat),
    VISTREL_V(uruguay_ci),
    VISTREL_V(us_dea),
    VISTREL_V(taiwan_id),
    VISTREL_V(cusip),
    VISTREL_V(sedol),
    VISTREL_V(brazil_cpf),
    VISTREL_V(brazil_cnpj),
    VISTREL_V(norway_fodselsnummer),
    VISTREL_V(south_korea_rrn),
    VISTREL_V(thailand_national_id),
    VISTREL_V(japan_my_number),
    VISTREL_V(portugal_nif),
    VISTREL_V(iran_national_id),
    VISTREL_V(colombia_nit),
    VISTREL_V(nhs_number),
    VISTREL_V(slovenia_vat),
    VISTREL_V(finland_vat),
    VISTREL_V(iceland_kennitala),
    VISTREL_V(uk_utr),
    VISTREL_V(jmbg),
    VISTREL_V(kuwait_civil_id),
    VISTREL_V(argentina_cuit),
    VISTREL_V(poland_nip),
    VISTREL_V(austria_svnr),
    VISTREL_V(greece_afm),
    VISTREL_V(bulgaria_egn),
    VISTREL_V(romania_cnp),
    VISTREL_V(russia_inn),
    VISTREL_V(latvia_personal),
    VISTREL_V(ukraine_rnokpp),
    VISTREL_V(estonia_isikukood),
    VISTREL_V(lithuania_personal),
    VISTREL_V(kazakhstan_iin),
    VISTREL_V(germany_tax_id),
    VISTREL_V(germany_vat),
    VISTREL_V(croatia_oib),
    VISTREL_V(netherlands_bsn),
    VISTREL_V(australia_tfn),
    VISTREL_V(denmark_cvr),
    VISTREL_V(denmark_cpr),
    VISTREL_V(latvia_vat),
    VISTREL_V(turkey_tc_kimlik),
    VISTREL_V(new_zealand_ird),
    VISTREL_V(chile_rut),
    VISTREL_V(hong_kong_hkid),
    VISTREL_V(singapore_nric),
    VISTREL_V(ireland_pps),
    VISTREL_V(spain_dni),
    VISTREL_V(spain_nie),
    VISTREL_V(china_resident_id),
    VISTREL_V(iban),
    VISTREL_V(lei),
    VISTREL_V(belgium_national_number),
    VISTREL_V(belgium_vat),
    VISTREL_V(france_nir),
    VISTREL_V(luxembourg_vat),
    VISTREL_V(malta_vat),
    VISTREL_V(finland_hetu),
    VISTREL_V(italy_codice_fiscale),
    VISTREL_V(vin),
    VISTREL_V(india_aadhaar),
    VISTREL_V(india_abha),
    VISTREL_V(us_medicare_mbi),
    VISTREL_V(ipv6),
    VISTREL_V(btc_address),
    VISTREL_V(litecoin_address),
    VISTREL_V(xrp_address),
    VISTREL_V(btc_bech32_address),
    VISTREL_V(ethereum_address),
};
#undef VISTREL_V
}  // namespace

std::span<const NamedValidator> validators() { return kValidators; }

Validator validator_named(std::string_view name) {
  for (const NamedValidator& v : kValidators)
    if (v.name == name) return v.fn;
  return nullptr;
}

}  // namespace vistrel::redact
