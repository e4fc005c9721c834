#pragma once
// Which type the first byte of a fuzz input selects, shared with the reader tests, whose table
// rows become the seed corpus (written when VISTREL_FUZZ_SEED_DIR is set).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"

namespace vistrel::engine::api::fuzz {

// fuzz_json_body: first byte % 8.
template <class T>
inline constexpr int body_selector = -1;
template <>
inline constexpr int body_selector<SetupRequest> = 0;
template <>
inline constexpr int body_selector<StartSessionRequest> = 1;
template <>
inline constexpr int body_selector<SettingsRequest> = 2;
template <>
inline constexpr int body_selector<AddContentRequest> = 3;
template <>
inline constexpr int body_selector<DeleteTimeRangeRequest> = 4;
template <>
inline constexpr int body_selector<SlackSendRequest> = 5;
template <>
inline constexpr int body_selector<TestRequest> = 6;
template <>
inline constexpr int body_selector<McpServerConfig> = 7;
inline constexpr int kBodyTypes = 8;

// fuzz_query_string: first byte % 9 (8 is the open map).
template <class T>
inline constexpr int query_selector = -1;
template <>
inline constexpr int query_selector<SearchQuery> = 0;
template <>
inline constexpr int query_selector<KeywordSearchRequest> = 1;
template <>
inline constexpr int query_selector<ActivitySummaryQuery> = 2;
template <>
inline constexpr int query_selector<ElementsQuery> = 3;
template <>
inline constexpr int query_selector<StoragePreviewQuery> = 4;
template <>
inline constexpr int query_selector<GetUnnamedSpeakersRequest> = 5;
template <>
inline constexpr int query_selector<ListMemoriesQuery> = 6;
template <>
inline constexpr int query_selector<GmailMessagesQuery> = 7;
inline constexpr int kQueryOpenMap = 8;
inline constexpr int kQueryTypes = 9;

// Writes `input` as one seed file of `target` when VISTREL_FUZZ_SEED_DIR names a folder.
inline void write_seed(std::string_view target, std::string_view input) {
  const char* dir = std::getenv("VISTREL_FUZZ_SEED_DIR");
  if (dir == nullptr || *dir == '\0') return;
  const std::filesystem::path folder = std::filesystem::path(dir) / target;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto name = std::to_string(std::hash<std::string_view>{}(input));
  std::ofstream(folder / ("seed-" + name), std::ios::binary) << input;
}

template <class T>
void write_body_seed(std::string_view body) {
  if constexpr (body_selector<T> >= 0) {
    write_seed("fuzz_json_body", std::string(1, static_cast<char>(body_selector<T>)) + std::string(body));
  }
}

template <class T>
void write_query_seed(std::string_view query) {
  if constexpr (query_selector<T> >= 0) {
    write_seed("fuzz_query_string", std::string(1, static_cast<char>(query_selector<T>)) + std::string(query));
  }
}

}  // namespace vistrel::engine::api::fuzz
