// The e-mail connection's test against real SMTP servers (aiosmtpd, started by the CTest fixture on
// 127.0.0.1 with a "localhost" certificate of the test CA): the port rule picks implicit TLS or
// required STARTTLS, a server without STARTTLS never sees the password, the mail arrives.
#include "vistrel/connect/smtp.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/connect/connections/testing.hpp"
#include "vistrel/connect/integration.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const fs::path& path) { return core::read_whole_file(path).bytes; }

// Port rule: a table, since every malformed text must fall back to 587 alike.
TEST(SmtpPortRule, TextsAndTheirPorts) {
  struct Case {
    std::string text;
    std::uint16_t port;
  };
  const Case cases[] = {{"465", 465},  {"+465", 465},  {"587", 587}, {"25", 25},     {"65535", 65535},
                        {"abc", 587},  {"", 587},      {"-1", 587},  {"70000", 587}, {" 587", 587},
                        {"587 ", 587}, {"++465", 587}, {"+", 587},   {"0x1d1", 587}, {"99999999999999999999", 587}};
  for (const auto& c : cases) EXPECT_EQ(smtp_port_from_text(c.text), c.port) << "'" << c.text << "'";
}

TEST(SmtpMailbox, AcceptedAndRefusedForms) {
  auto bare = parse_mailbox("me@example.test", "from");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->address, "me@example.test");
  EXPECT_EQ(bare->display_name, "");
  auto named = parse_mailbox("  \"Ada, L.\" <ada@example.test> ", "from");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->display_name, "Ada, L.");
  EXPECT_EQ(named->address, "ada@example.test");
  EXPECT_EQ(format_mailbox(*named), "\"Ada, L.\" <ada@example.test>");
  auto plain_name = parse_mailbox("Ada Lovelace <ada@example.test>", "to");
  ASSERT_TRUE(plain_name.has_value());
  EXPECT_EQ(format_mailbox(*plain_name), "Ada Lovelace <ada@example.test>");

  // Anything that could add a header or a second recipient is refused before any connection.
  for (std::string bad : {"no-at-sign", "", "a@", "@b.test", "a@b@c.test", "Name <a@b.test", "a b@c.test",
                          "x@y.test\r\nBcc: z@w.test", "x@y.test>", "Evil\r\nBcc: z@w.test <x@y.test>",
                          "<a@b.test>, <c@d.test>", "\"unclosed <a@b.test>", "\"Ada\" Lovelace <a@b.test>"}) {
    auto r = parse_mailbox(bad, "to");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, IntegrationErrorKind::invalid_input) << bad;
    EXPECT_THAT(r.error().message, HasSubstr("invalid to mailbox")) << bad;
  }
}

TEST(SmtpMessageText, HeadersAndBody) {
  SmtpMessage message{.from = {.display_name = "Zoë", .address = "z@example.test"},
                      .to = {.display_name = "", .address = "to@example.test"},
                      .subject = "vistrel test",
                      .body = "vistrel email connected"};
  const std::string text = render_smtp_message(message, 1'700'000'000);
  EXPECT_EQ(text,
            "From: =?utf-8?b?Wm/Dqw==?= <z@example.test>\r\n"
            "To: to@example.test\r\n"
            "Subject: vistrel test\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "vistrel email connected\r\n");
}

class SmtpServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("VISTREL_SMTP_TEST_DIR");
    ASSERT_NE(dir, nullptr) << "run through ctest (the smtp_servers fixture)";
    folder_ = dir;
    ports_ = json::parse(read_file(folder_ / "ports.json"));
    testing::set_smtp_trusted_roots(read_file(folder_ / "ca.pem"));
    testing::set_smtp_connect_to({
        rule("465", "implicit"),
        rule("587", "starttls"),
        rule("2525", "plain"),
        // A port whose server speaks TLS at once while the client expects plain SMTP first.
        rule("2526", "implicit"),
    });
    auto rt = runtime::Runtime::create();
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt).release();
  }
  static void TearDownTestSuite() {
    testing::set_smtp_trusted_roots(std::nullopt);
    testing::set_smtp_connect_to({});
    delete rt_;
    rt_ = nullptr;
  }

  static std::string rule(const std::string& port, const std::string& server) {
    return "localhost:" + port + ":127.0.0.1:" + std::to_string(ports_[server].get<int>());
  }

  // Each test mails its own recipient and logs in under its own name where the outcome does not
  // need the right login, since the suite's tests run in parallel against the same servers.
  static json credentials(std::string port, std::string to, std::string user = "tester") {
    return json{{"smtp_host", "localhost"}, {"smtp_port", std::move(port)},        {"username", std::move(user)},
                {"password", "secret"},     {"from", "Vistrel <me@example.test>"}, {"to", std::move(to)}};
  }

  TestResult run(json creds) {
    auto email = find_integration(all_integrations(), "email");
    EXPECT_TRUE(email.has_value());
    auto result = rt_->block_on((*email)->test(nullptr, std::move(creds), nullptr));
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : std::unexpected(integration_error(IntegrationErrorKind::runtime, "block_on"));
  }

  // The messages a server accepted for one recipient.
  static std::vector<std::string> mails(const std::string& server, const std::string& to) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      auto name = entry.path().filename().string();
      if (!name.starts_with("mail-" + server + "-") || !name.ends_with(".eml")) continue;
      auto text = read_file(entry.path());
      if (text.find("X-Envelope-To: " + to + "\r\n") != std::string::npos) out.push_back(std::move(text));
    }
    return out;
  }

  // The AUTH attempts a server saw for one login.
  static std::size_t auth_attempts(const std::string& server, const std::string& login) {
    auto path = folder_ / ("auth-" + server + ".log");
    if (!fs::exists(path)) return 0;
    std::istringstream in(read_file(path));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with(" " + login)) ++n;
    }
    return n;
  }

  static inline fs::path folder_;
  static inline json ports_;
  static inline runtime::Runtime* rt_ = nullptr;
};

// Both TLS modes deliver the one message, whatever the server's final answer says.
TEST_F(SmtpServers, DeliversOverImplicitTlsAndStartTls) {
  struct Case {
    std::string port_text;
    std::string server;
    std::string to;
  };
  const Case cases[] = {{"465", "implicit", "implicit@example.test"},
                        {"+465", "implicit", "plus-implicit@example.test"},
                        {"587", "starttls", "starttls@example.test"}};
  for (const Case& c : cases) {
    auto result = run(credentials(c.port_text, c.to));
    ASSERT_TRUE(result.has_value()) << c.port_text << ": " << result.error().message;
    EXPECT_EQ(*result, "test email sent");
    auto got = mails(c.server, c.to);
    ASSERT_EQ(got.size(), 1u) << c.port_text;
    const std::string& mail = got[0];
    EXPECT_THAT(mail, HasSubstr("X-Envelope-From: me@example.test\r\n"));
    EXPECT_THAT(mail, HasSubstr("Subject: vistrel test\r\n"));
    EXPECT_THAT(mail, HasSubstr("From: Vistrel <me@example.test>\r\n"));
    EXPECT_THAT(mail, HasSubstr("To: " + c.to + "\r\n"));
    EXPECT_THAT(mail, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(mail, HasSubstr("\r\n\r\nvistrel email connected"));
  }
  EXPECT_GE(auth_attempts("starttls", "tester"), 1u);
}

// The fault that matters: without STARTTLS the password would go out in the clear. The test fails
// and the server never sees an AUTH command.
TEST_F(SmtpServers, NoStartTlsFailsBeforeAuth) {
  auto result = run(credentials("2525", "plain@example.test", "plain-user"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IntegrationErrorKind::service);
  EXPECT_THAT(result.error().message, Not(HasSubstr("secret")));
  EXPECT_EQ(auth_attempts("plain", "plain-user"), 0u);
  EXPECT_TRUE(mails("plain", "plain@example.test").empty());
}

TEST_F(SmtpServers, FailuresCarryTheClientsText) {
  auto wrong = credentials("587", "wrong@example.test");
  wrong["password"] = "not-the-password";
  auto refused = run(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IntegrationErrorKind::service);
  EXPECT_THAT(refused.error().message, Not(HasSubstr("not-the-password")));
  EXPECT_TRUE(mails("starttls", "wrong@example.test").empty());

  // A certificate for another name: the TLS session checks smtp_host.
  auto other_host = credentials("587", "mismatch@example.test", "mismatch-user");
  other_host["smtp_host"] = "127.0.0.2";
  testing::set_smtp_connect_to({rule("465", "implicit"), rule("587", "starttls"), rule("2525", "plain"),
                                rule("2526", "implicit"),
                                "127.0.0.2:587:127.0.0.1:" + std::to_string(ports_["starttls"].get<int>())});
  auto mismatch = run(other_host);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, IntegrationErrorKind::service);
  EXPECT_EQ(auth_attempts("starttls", "mismatch-user"), 0u);

  // A server that wants TLS at once on a port the rule gives STARTTLS.
  auto tls_mismatch = run(credentials("2526", "tls-mismatch@example.test"));
  ASSERT_FALSE(tls_mismatch.has_value());
  EXPECT_TRUE(mails("implicit", "tls-mismatch@example.test").empty());
}

// Checks that end the test before any connection: nothing reaches a server.
TEST_F(SmtpServers, BadCredentialsSendNothing) {
  struct Case {
    std::string name;
    json creds;
    IntegrationErrorKind kind;
    std::string message;
  };
  const std::string to = "bad@example.test";
  const std::string user = "bad-credentials-user";
  auto with = [&](std::string key, json value) {
    auto c = credentials("587", to, user);
    c[key] = std::move(value);
    return c;
  };
  auto without = [&](std::initializer_list<std::string> keys) {
    auto c = credentials("587", to, user);
    for (const auto& key : keys) c.erase(key);
    return c;
  };
  const Case cases[] = {
      {"port as a number", with("smtp_port", 587), IntegrationErrorKind::missing_field,
       "missing required field: smtp_port"},
      {"no host", without({"smtp_host"}), IntegrationErrorKind::missing_field, "missing required field: smtp_host"},
      {"password null", with("password", nullptr), IntegrationErrorKind::missing_field,
       "missing required field: password"},
      {"first missing in order", without({"to", "from"}), IntegrationErrorKind::missing_field,
       "missing required field: from"},
      {"from without @", with("from", "nobody"), IntegrationErrorKind::invalid_input,
       "invalid from mailbox: missing the @ sign"},
      {"to with a second recipient", with("to", "a@b.test, c@d.test"), IntegrationErrorKind::invalid_input,
       "invalid to mailbox: the address holds a character it may not"},
      {"host with a path", with("smtp_host", "evil.test/x"), IntegrationErrorKind::invalid_input,
       "invalid smtp_host: not a host name"},
      {"host with a user part", with("smtp_host", "a@localhost"), IntegrationErrorKind::invalid_input,
       "invalid smtp_host: not a host name"},
  };
  for (const auto& c : cases) {
    auto result = run(c.creds);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(mails("starttls", to).empty());
  EXPECT_EQ(auth_attempts("starttls", user), 0u);
}

// An empty password is not refused early: the server decides (and refuses it).
TEST_F(SmtpServers, EmptyPasswordReachesTheServer) {
  auto creds = credentials("587", "empty-password@example.test", "empty-password-user");
  creds["password"] = "";
  auto result = run(creds);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IntegrationErrorKind::service);
  EXPECT_EQ(auth_attempts("starttls", "empty-password-user"), 1u);
}

}  // namespace
}  // namespace vistrel::connect
