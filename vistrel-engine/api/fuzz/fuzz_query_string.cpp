// libFuzzer target: the query-string reader on eight query types and the open map, the first
// byte choosing. Every rejection is the plain-text 400 with its fixed prefix; decoded pairs are
// always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/core/utf8.hpp"
#include "vistrel/engine/api/query.hpp"

#include "fuzz_check.hpp"
#include "fuzz_types.hpp"

namespace {

namespace api = vistrel::engine::api;
using api::fuzz::check;

constexpr std::string_view kPrefix = "Failed to deserialize query string: ";

template <class T>
void run(std::string_view query) {
  auto parsed = api::read_query<T>(std::optional<std::string_view>(query));
  if (parsed) return;
  const std::string text = parsed.error().body_text();
  check(parsed.error().status() == 400, "rejection status", text);
  check(text.starts_with(kPrefix) && text.size() > kPrefix.size(), "rejection prefix", text);
  check(vistrel::core::is_valid_utf8(text), "rejection text UTF-8", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view query(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace api::fuzz;
  switch (data[0] % kQueryTypes) {
    case query_selector<api::SearchQuery>:
      run<api::SearchQuery>(query);
      break;
    case query_selector<api::KeywordSearchRequest>:
      run<api::KeywordSearchRequest>(query);
      break;
    case query_selector<api::ActivitySummaryQuery>:
      run<api::ActivitySummaryQuery>(query);
      break;
    case query_selector<api::ElementsQuery>:
      run<api::ElementsQuery>(query);
      break;
    case query_selector<api::StoragePreviewQuery>:
      run<api::StoragePreviewQuery>(query);
      break;
    case query_selector<api::GetUnnamedSpeakersRequest>:
      run<api::GetUnnamedSpeakersRequest>(query);
      break;
    case query_selector<api::ListMemoriesQuery>:
      run<api::ListMemoriesQuery>(query);
      break;
    case query_selector<api::GmailMessagesQuery>:
      run<api::GmailMessagesQuery>(query);
      break;
    case kQueryOpenMap:
      for (const auto& [key, value] : api::read_query_map(std::optional<std::string_view>(query))) {
        check(vistrel::core::is_valid_utf8(key) && vistrel::core::is_valid_utf8(value), "map pair UTF-8", key);
      }
      break;
  }
  for (const auto& [key, value] : api::parse_query_pairs(query)) {
    check(vistrel::core::is_valid_utf8(key) && vistrel::core::is_valid_utf8(value), "pair UTF-8", key);
  }
  return 0;
}
