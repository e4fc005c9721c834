// A tokenizer.json comes with a downloaded model folder: any bytes must load or fail with an
// error, never crash. The input is a tokenizer.json, optionally followed by a NUL and a text to
// encode; every encoding must keep its arrays in step and its ranges inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vistrel/redact/tokenizer/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vistrel::redact::tokenizer::Tokenizer;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string_view json = input.substr(0, cut);
  auto t = Tokenizer::from_json(json);
  if (!t) return 0;
  t->disable_truncation();
  const std::string_view texts[] = {
      cut == std::string_view::npos ? std::string_view("Call Ana at 12:30, café 東京 😀") : input.substr(cut + 1), "",
      " a  b "};
  for (std::string_view text : texts) {
    auto e = t->encode(text);
    if (!e) continue;
    const std::size_t n = e->ids.size();
    if (e->tokens.size() != n || e->offsets.size() != n || e->attention_mask.size() != n || e->type_ids.size() != n ||
        e->special_tokens_mask.size() != n)
      std::abort();
    for (const auto& [a, b] : e->offsets)
      if (a > b || b > text.size()) std::abort();
  }
  return 0;
}
