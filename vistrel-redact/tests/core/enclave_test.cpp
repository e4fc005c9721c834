#include <gtest/gtest.h>

#include "vistrel/redact/privacy_filter.hpp"
#include "vistrel/redact/testing/fake_enclave.hpp"
#include "vistrel/redact/tinfoil.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::redact {
namespace {

using testing::FakeEnclave;

const std::string kMail = "write to jane.doe@example.com today";  // 35 characters

std::shared_ptr<TinfoilRedactor> redactor(const core::EnvReader& env, std::shared_ptr<runtime::Clock> clock = nullptr,
                                          TinfoilConfig config = {}) {
  return TinfoilRedactor::create(std::move(config), env, nullptr, std::move(clock));
}

TEST(EnclaveRedactor, Exchange) {
  FakeEnclave fake;
  ASSERT_TRUE(fake.ok());
  auto r = redactor(fake.env({{"VISTREL_PRIVACY_FILTER_API_KEY", "k-1"}}));
  EXPECT_EQ(r->name(), "tinfoil");
  EXPECT_EQ(r->version(), 1u);

  // An empty batch attests nothing and sends nothing.
  auto empty = r->redact_batch_blocking({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(fake.stats()["attestation"], 0);

  // A short text is never sent; the other is, once, with the key.
  auto out = r->redact_batch_blocking({"hi", kMail});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0], (RedactionOutput{"hi", "hi", {}}));
  EXPECT_EQ((*out)[1].redacted, "write to [EMAIL] today");
  EXPECT_TRUE((*out)[1].spans.empty());
  auto stats = fake.stats();
  EXPECT_EQ(stats["filter"], 1);
  EXPECT_EQ(stats["attestation"], 1);
  EXPECT_EQ(stats["auth"][0], "Bearer k-1");
  EXPECT_EQ(stats["bodies"][0], R"({"text":"write to jane.doe@example.com today","include_spans":false})");

  // Extra members are fine; an answer without "redacted" or not JSON is an Http failure.
  fake.set_mode("extra");
  EXPECT_TRUE(r->redact_batch_blocking({kMail}));
  for (const char* mode : {"no-redacted", "not-json"}) {
    fake.set_mode(mode);
    auto bad = r->redact_batch_blocking({kMail});
    ASSERT_FALSE(bad) << mode;
    EXPECT_TRUE(std::holds_alternative<RedactError::Http>(bad.error().kind)) << bad.error().to_string();
  }
  // A failure status fails the whole batch with its code and body.
  fake.set_mode("busy");
  auto busy = r->redact_batch_blocking({kMail, kMail});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), "redactor returned status 503: busy");
  EXPECT_EQ(fake.stats()["attestation"], 1);  // one attestation served all of it
}

TEST(EnclaveRedactor, HostFromAUrlAndLabels) {
  FakeEnclave fake;
  ASSERT_TRUE(fake.ok());
  auto env = core::map_env_reader({{"VISTREL_PRIVACY_FILTER_URL", "https://" + fake.host() + "/api/filter"},
                                   {"VISTREL_PRIVACY_FILTER_CA_FILE", fake.ca()},
                                   {"VISTREL_PRIVACY_FILTER_PIN", fake.pin()}});
  auto r = redactor(env, nullptr, TinfoilConfig{.labels = {"email", "person"}});
  ASSERT_TRUE(r->redact_batch_blocking({kMail}));
  EXPECT_EQ(fake.stats()["bodies"][0],
            R"({"text":"write to jane.doe@example.com today","include_spans":false,"labels":["email","person"]})");
}

TEST(EnclaveRedactor, KeysAndTheirWarnings) {
  FakeEnclave fake;
  ASSERT_TRUE(fake.ok());
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    nlohmann::json auth;
    const char* warning;
  };
  const Case cases[] = {
      {"no key", {}, nullptr, "tinfoil redactor has no api key"},
      // The engine's own API key never leaves the machine, alone or beside the enclave's.
      {"local keys only",
       {{"VISTREL_LOCAL_API_KEY", "local"}, {"VISTREL_API_AUTH_KEY", "local2"}},
       nullptr,
       "tinfoil redactor has no api key"},
      {"the service's key alone",
       {{"TINFOIL_API_KEY", "tk"}, {"VISTREL_LOCAL_API_KEY", "local"}},
       "Bearer tk",
       nullptr},
      {"ours before the service's",
       {{"TINFOIL_API_KEY", "tk"}, {"VISTREL_PRIVACY_FILTER_API_KEY", "vk"}},
       "Bearer vk",
       nullptr},
      {"a control character",
       {{"VISTREL_PRIVACY_FILTER_API_KEY", "bad\nkey"}},
       nullptr,
       "tinfoil api key invalid for HTTP header; sending un-authed"},
      {"not UTF-8 counts as absent",
       {{"VISTREL_PRIVACY_FILTER_API_KEY", "\xFF"}, {"TINFOIL_API_KEY", "tk"}},
       "Bearer tk",
       nullptr},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vistrel::testing::ScopedLogCapture logs({.min_level = log::Level::warn});
    auto r = redactor(fake.env(c.env));
    ASSERT_TRUE(r->redact_batch_blocking({kMail, kMail}));
    sent += 2;
    const auto stats = fake.stats();
    EXPECT_EQ(stats["auth"][sent - 1], c.auth);
    EXPECT_EQ(stats["auth"][sent - 2], c.auth);
    if (c.warning) {
      EXPECT_EQ(logs->count(c.warning), 1u);  // once, at construction
    } else {
      EXPECT_EQ(logs->lines().size(), 0u);
    }
  }
}

TEST(EnclaveRedactor, AttestationGuardsEverySend) {
  FakeEnclave fake("wrong-repo");
  ASSERT_TRUE(fake.ok());
  // A wrong build identifier: nothing is sent.
  auto wrong = redactor(fake.env())->redact_batch_blocking({kMail});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "redactor runtime error: tinfoil attestation failed for " + fake.host() +
                                           ": enclave runs someone/else, expected vistrel/privacy-filter");
  // No pin: not even the attestation request goes out.
  fake.set_mode("redact");
  auto unpinned = redactor(core::map_env_reader({{"VISTREL_PRIVACY_FILTER_ENCLAVE", fake.host()},
                                                 {"VISTREL_PRIVACY_FILTER_CA_FILE", fake.ca()}}))
                      ->redact_batch_blocking({kMail});
  ASSERT_FALSE(unpinned);
  EXPECT_NE(unpinned.error().to_string().find("no pinned enclave key configured"), std::string::npos);
  // A pin that is not the enclave's key.
  auto other = redactor(fake.env({{"VISTREL_PRIVACY_FILTER_PIN", fake.pin_rotated()}}))->redact_batch_blocking({kMail});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().to_string().find("Certificate fingerprint mismatch"), std::string::npos);
  EXPECT_EQ(fake.stats()["filter"], 0);
}

TEST(EnclaveRedactor, RenewalAndDrift) {
  FakeEnclave fake;
  ASSERT_TRUE(fake.ok());
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto r = redactor(fake.env(), clock);
  ASSERT_TRUE(r->redact_batch_blocking({kMail}));
  clock->advance(std::chrono::seconds(43'199));
  ASSERT_TRUE(r->redact_batch_blocking({kMail}));
  EXPECT_EQ(r->session().attestations(), 1u);  // 43,199 s old: still fresh
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(r->redact_batch_blocking({kMail}));
  EXPECT_EQ(r->session().attestations(), 2u);  // 43,200 s old: replaced

  // The key changes under us: the send fails with the drift text and the slot empties, so the
  // next batch attests again (and fails: the pin no longer fits).
  vistrel::testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  fake.rotate();
  auto drift = r->redact_batch_blocking({kMail});
  ASSERT_FALSE(drift);
  EXPECT_TRUE(std::holds_alternative<RedactError::Http>(drift.error().kind));
  EXPECT_NE(drift.error().to_string().find("Certificate fingerprint mismatch"), std::string::npos);
  EXPECT_EQ(logs->count("tinfoil: attestation drift detected"), 1u);
  auto again = r->redact_batch_blocking({kMail});
  ASSERT_FALSE(again);
  EXPECT_EQ(r->session().attestations(), 3u);
  // With the new pin the enclave is trusted again.
  auto renewed = redactor(fake.env({{"VISTREL_PRIVACY_FILTER_PIN", fake.pin_rotated()}}));
  EXPECT_TRUE(renewed->redact_batch_blocking({kMail}));
}

TEST(EnclaveRedactor, TimeLimitAndTheAsyncForm) {
  FakeEnclave fake("stall");
  ASSERT_TRUE(fake.ok());
  auto r = redactor(fake.env(), nullptr, TinfoilConfig{.timeout = std::chrono::milliseconds(500)});
  auto rt = runtime::Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(rt);
  auto stalled = (*rt)->block_on(r->redact_batch({kMail}));
  ASSERT_TRUE(stalled);
  ASSERT_FALSE(*stalled);
  EXPECT_TRUE(std::holds_alternative<RedactError::Http>(stalled->error().kind));
  auto one = (*rt)->block_on(r->redact("hi"));  // under 8 characters: answered without a request
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->redacted, "hi");
}

TEST(PrivacyFilter, PagesCacheAndFailures) {
  FakeEnclave fake;
  ASSERT_TRUE(fake.ok());
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto client = PrivacyFilterClient::create(fake.env({{"TINFOIL_API_KEY", "tk"}}), nullptr, clock);
  const std::string fifty = "reach me at jane.doe@example.com, any time of day";  // repeated on the page
  auto page = client->filter_all({fifty, "short", "", fifty});
  ASSERT_TRUE(page) << to_string(page.error());
  EXPECT_EQ(*page, (std::vector<std::string>{"reach me at [EMAIL], any time of day", "short", "",
                                             "reach me at [EMAIL], any time of day"}));
  EXPECT_EQ(fake.stats()["filter"], 2);  // both copies went out at once, neither was cached yet
  EXPECT_EQ(fake.stats()["auth"][0], "Bearer tk");
  ASSERT_TRUE(client->filter_all({fifty}));
  EXPECT_EQ(fake.stats()["filter"], 2);  // served from the cache
  clock->advance(std::chrono::seconds(3600));
  ASSERT_TRUE(client->filter(fifty));
  EXPECT_EQ(fake.stats()["filter"], 3);  // an hour later it is asked again

  fake.set_mode("status500");
  auto failed = client->filter_all({fifty + "!", "another text long enough"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()), "privacy filter returned status: 500 Internal Server Error");
  ASSERT_FALSE(client->filter(fifty + "!"));  // failures are not cached
  fake.set_mode("redact");

  // After a key rotation the filter fails closed until the pin is updated.
  fake.rotate();
  auto rotated = client->filter("a text nobody filtered before");
  ASSERT_FALSE(rotated);
  EXPECT_NE(to_string(rotated.error()).find("Certificate fingerprint mismatch"), std::string::npos);
  auto again = client->filter("a text nobody filtered before");
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<PrivacyFilterError::AttestationFailed>(again.error().kind));
  auto updated = PrivacyFilterClient::create(fake.env({{"VISTREL_PRIVACY_FILTER_PIN", fake.pin_rotated()}}));
  EXPECT_TRUE(updated->filter("a text nobody filtered before"));
}

TEST(PrivacyFilter, NoHostAndStalls) {
  auto none = PrivacyFilterClient::create(core::map_env_reader({}));
  auto r = none->filter("a long enough text");
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "privacy filter request failed: no enclave host configured");
  auto empty = PrivacyFilterClient::create(core::map_env_reader({{"VISTREL_PRIVACY_FILTER_ENCLAVE", ""}}));
  auto e = empty->filter("a long enough text");
  ASSERT_FALSE(e);
  EXPECT_TRUE(std::holds_alternative<PrivacyFilterError::RequestFailed>(e.error().kind));
  EXPECT_TRUE(none->filter("short"));  // never sent, so no host is needed

  FakeEnclave fake("stall");
  ASSERT_TRUE(fake.ok());
  auto slow = PrivacyFilterClient::create(fake.env());
  auto s = slow->filter("a long enough text");
  ASSERT_FALSE(s);
  EXPECT_TRUE(std::holds_alternative<PrivacyFilterError::RequestFailed>(s.error().kind)) << to_string(s.error());
}

}  // namespace
}  // namespace vistrel::redact
