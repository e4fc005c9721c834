#include <nlohmann/json.hpp>

#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/redact/privacy_filter.hpp"
#include "vistrel/redact/testing/fake_enclave.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using redact::testing::FakeEnclave;

// The fields a filtered search sends through the enclave, by item type; texts under 8 characters
// are never sent and stay as they are.
const std::map<std::string, std::vector<std::string>> kFiltered = {
    {"OCR", {"text", "window_name", "browser_url"}},
    {"Audio", {"transcription", "text", "speaker_label"}},
    {"UI", {"text", "window_name", "browser_url"}},
    {"Input", {"text_content", "window_title", "browser_url", "element_name"}},
    {"Memory", {"content"}},
};

std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(PrivacyFilter, FilteredSearchThroughTheEnclave) {
  FakeEnclave fake("mark");
  ASSERT_TRUE(fake.ok());
  RouteHarness h;
  h.state()->privacy_filter->client = redact::PrivacyFilterClient::create(fake.env());

  const auto plain = h.get("/search?limit=50&content_type=all").json();
  const auto r = h.get("/search?limit=50&content_type=all&filter_pii=true");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto filtered = r.json();
  ASSERT_EQ(filtered["data"].size(), plain["data"].size());
  ASSERT_GT(plain["data"].size(), 0u);
  int sent = 0;
  for (std::size_t i = 0; i < plain["data"].size(); ++i) {
    const auto& before = plain["data"][i];
    const auto& after = filtered["data"][i];
    const std::string type = before["type"];
    for (const auto& [key, value] : before["content"].items()) {
      const auto& now = after["content"][key];
      const auto& fields = kFiltered.at(type);
      const bool treated = std::find(fields.begin(), fields.end(), key) != fields.end();
      if (treated && value.is_string() && chars(value.get<std::string>()) >= 8) {
        EXPECT_EQ(now, "<f>" + value.get<std::string>()) << type << "." << key;
        ++sent;
      } else if (key == "speaker" && value.is_object() && chars(value["name"].get<std::string>()) >= 8) {
        EXPECT_EQ(now["name"], "<f>" + value["name"].get<std::string>());
        ++sent;
      } else {
        EXPECT_EQ(now, value) << type << "." << key << " is not filtered";
      }
    }
  }
  EXPECT_GT(sent, 0);

  // The enclave goes away: a new filtered search fails closed, with nothing of the page.
  fake.stop();
  h.sql(
      "INSERT INTO frames (id, timestamp, app_name, window_name, device_name, full_text) VALUES "
      "(900, '2024-05-01T12:00:00+00:00', 'Mail', 'Inbox', 'monitor_1', 'zebra text nobody filtered yet')");
  const auto down = h.get("/search?q=zebra&content_type=all&filter_pii=true");
  EXPECT_EQ(down.status, 503);
  const auto body = down.json();
  EXPECT_EQ(body["error"], "privacy_filter_unavailable");
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["message"].get<std::string>().rfind("privacy filter request failed: ", 0), 0u) << down.body;
}

TEST(PrivacyFilter, FailureStatusAnswers503WithItsReason) {
  FakeEnclave fake("status500");
  ASSERT_TRUE(fake.ok());
  RouteHarness h;
  h.state()->privacy_filter->client = redact::PrivacyFilterClient::create(fake.env());
  const auto r = h.get("/search?limit=50&content_type=all&filter_pii=true");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(
      r.body,
      R"({"error":"privacy_filter_unavailable","message":"privacy filter returned status: 500 Internal Server Error"})");
}

TEST(PrivacyFilter, APageWithoutTextsMakesNoRequest) {
  FakeEnclave fake("busy");  // any request would fail the search
  ASSERT_TRUE(fake.ok());
  RouteHarness h(false);
  h.state()->privacy_filter->client = redact::PrivacyFilterClient::create(fake.env());
  const auto r = h.get("/search?content_type=all&filter_pii=true");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(fake.stats()["filter"], 0);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
