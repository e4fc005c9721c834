// libFuzzer target: the body reader on eight body types, the first byte choosing the type.
// Every rejection is a 400 or 422 with its fixed prefix and a closing line:column; what a body
// keeps as generic JSON, and the server configuration record, write out in a form that reads
// back equal and writes again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"

#include "fuzz_check.hpp"
#include "fuzz_types.hpp"

namespace {

namespace api = vistrel::engine::api;
namespace core = vistrel::core;
using api::fuzz::check;

constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

void check_rejection(const api::BodyRejection& rejection) {
  const std::string text = rejection.body_text();
  switch (rejection.status()) {
    case 400:
      check(text.starts_with(kSyntaxPrefix), "400 prefix", text);
      break;
    case 422:
      check(text.starts_with(kDataPrefix), "422 prefix", text);
      break;
    default:
      api::fuzz::fail("rejection status", text);
  }
  check(api::fuzz::ends_with_position(text), "line and column", text);
}

// A generic value the reader kept: the written text reads back equal and is a fixed point.
void check_generic(const api::JsonValue& value) {
  const std::string written = core::to_json_text(value, core::JsonKeyOrder::as_stored);
  auto again = core::parse_json(written);
  check(again.has_value(), "written value reads back", written);
  check(*again == value, "written value reads back equal", written);
  check(core::to_json_text(*again, core::JsonKeyOrder::as_stored) == written, "fixed point", written);
}

template <class T, class OnValue>
void run(std::string_view body, OnValue&& on_value) {
  auto parsed = api::parse_json_body<T>(body);
  if (!parsed) return check_rejection(parsed.error());
  on_value(*parsed);
}

void check_server_config(const api::McpServerConfig& config) {
  std::string written;
  api::write_json(written, config, api::SecretForm::stored);
  auto again = api::read_mcp_server_config(written);
  check(again.has_value(), "configuration reads back", written);
  check(*again == config, "configuration reads back equal", written);
  std::string rewritten;
  api::write_json(rewritten, *again, api::SecretForm::stored);
  check(rewritten == written, "configuration fixed point", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nothing = [](const auto&) {};
  using namespace api::fuzz;
  switch (data[0] % kBodyTypes) {
    case body_selector<api::SetupRequest>:
      run<api::SetupRequest>(body, nothing);
      break;
    case body_selector<api::StartSessionRequest>:
      run<api::StartSessionRequest>(body, nothing);
      break;
    case body_selector<api::SettingsRequest>:
      run<api::SettingsRequest>(body, nothing);
      break;
    case body_selector<api::AddContentRequest>:
      run<api::AddContentRequest>(body, nothing);
      break;
    case body_selector<api::DeleteTimeRangeRequest>:
      run<api::DeleteTimeRangeRequest>(body, nothing);
      break;
    case body_selector<api::SlackSendRequest>:
      run<api::SlackSendRequest>(body, [](const api::SlackSendRequest& v) {
        check_generic(v.other);
        if (v.blocks) check_generic(*v.blocks);
        if (v.attachments) check_generic(*v.attachments);
      });
      break;
    case body_selector<api::TestRequest>:
      run<api::TestRequest>(body, [](const api::TestRequest& v) { check_generic(v.credentials); });
      break;
    case body_selector<api::McpServerConfig>:
      run<api::McpServerConfig>(body, check_server_config);
      break;
  }
  return 0;
}
