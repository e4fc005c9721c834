// The e-mail connection's test against real SMTP servers (aiosmtpd, started by the CTest fixture on
// 127.0.0.1 with a "localhost" certificate of the test CA): the port rule picks implicit TLS or
// required STARTTLS, a server without STARTTLS never sees the password, the mail arrives.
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
#include "vistrel/connect/smtp.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Port rule: a table, since every malformed text must fall back to 587 alike.
TEST(SmtpPortRule, TextsAndTheirPorts) {
  struct Case {
    std::string text;
    std::uint16_t port;
  };
  const Case cases[] = {{"465", 465},   {"+465", 465}, {"587", 587},  {"25", 25},     {"65535", 65535},
                        {"abc", 587},   {"", 587},     {"-1", 587},   {"70000", 587}, {" 587", 587},
                        {"587 ", 587},  {"++465", 587}, {"+", 587},   {"0x1d1", 587}, {"99999999999999999999", 587}};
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
                          "<a@b.test>, <c@d.test>"}) {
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

  static json credentials(std::string port) {
    return json{{"smtp_host", "localhost"}, {"smtp_port", std::move(port)}, {"username", "tester"},
                {"password", "secret"},     {"from", "Vistrel <me@example.test>"}, {"to", "you@example.test"}};
  }

  TestResult run(json creds) {
    auto email = find_integration(all_integrations(), "email");
    EXPECT_TRUE(email.has_value());
    auto result = rt_->block_on((*email)->test(nullptr, std::move(creds), nullptr));
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : std::unexpected(integration_error(IntegrationErrorKind::runtime, "block_on"));
  }

  static std::vector<fs::path> mails(const std::string& server) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("mail-" + server + "-") && name.ends_with(".eml")) out.push_back(entry.path());
    }
    return out;
  }

  static std::string auth_log(const std::string& server) {
    auto path = folder_ / ("auth-" + server + ".log");
    return fs::exists(path) ? read_file(path) : std::string();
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
  };
  for (const Case& c : {Case{"465", "implicit"}, Case{"+465", "implicit"}, Case{"587", "starttls"}}) {
    const auto before = mails(c.server).size();
    auto result = run(credentials(c.port_text));
    ASSERT_TRUE(result.has_value()) << c.port_text << ": " << result.error().message;
    EXPECT_EQ(*result, "test email sent");
    auto now = mails(c.server);
    ASSERT_EQ(now.size(), before + 1) << c.port_text;
    std::string mail;
    for (const auto& path : now) {
      auto text = read_file(path);
      if (text.find("Subject: vistrel test") != std::string::npos) mail = text;
    }
    EXPECT_THAT(mail, HasSubstr("X-Envelope-From: me@example.test\r\n"));
    EXPECT_THAT(mail, HasSubstr("X-Envelope-To: you@example.test\r\n"));
    EXPECT_THAT(mail, HasSubstr("From: Vistrel <me@example.test>\r\n"));
    EXPECT_THAT(mail, HasSubstr("To: you@example.test\r\n"));
    EXPECT_THAT(mail, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_THAT(mail, HasSubstr("\r\n\r\nvistrel email connected"));
  }
  EXPECT_THAT(auth_log("starttls"), Not(::testing::IsEmpty()));
}

// The fault that matters: without STARTTLS the password would go out in the clear. The test fails
// and the server never sees an AUTH command.
TEST_F(SmtpServers, NoStartTlsFailsBeforeAuth) {
  const auto before = mails("plain").size();
  auto result = run(credentials("2525"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IntegrationErrorKind::service);
  EXPECT_THAT(result.error().message, Not(HasSubstr("secret")));
  EXPECT_EQ(auth_log("plain"), "");
  EXPECT_EQ(mails("plain").size(), before);
}

TEST_F(SmtpServers, FailuresCarryTheClientsText) {
  auto wrong = credentials("587");
  wrong["password"] = "not-the-password";
  auto refused = run(wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IntegrationErrorKind::service);
  EXPECT_THAT(refused.error().message, Not(HasSubstr("not-the-password")));

  // A certificate for another name: the TLS session checks smtp_host.
  auto other_host = credentials("587");
  other_host["smtp_host"] = "127.0.0.2";
  testing::set_smtp_connect_to({rule("465", "implicit"), rule("587", "starttls"), rule("2525", "plain"),
                                "127.0.0.2:587:127.0.0.1:" + std::to_string(ports_["starttls"].get<int>())});
  auto mismatch = run(other_host);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, IntegrationErrorKind::service);

  auto tls_mismatch = run(credentials("2526"));
  ASSERT_FALSE(tls_mismatch.has_value());
}

// Checks that end the test before any connection: nothing reaches a server.
TEST_F(SmtpServers, BadCredentialsSendNothing) {
  struct Case {
    std::string name;
    json creds;
    IntegrationErrorKind kind;
    std::string message;
  };
  auto with = [](std::string key, json value) {
    auto c = credentials("587");
    c[key] = std::move(value);
    return c;
  };
  auto without = [](std::string key) {
    auto c = credentials("587");
    c.erase(key);
    return c;
  };
  const Case cases[] = {
      {"port as a number", with("smtp_port", 587), IntegrationErrorKind::missing_field,
       "missing required field: smtp_port"},
      {"no host", without("smtp_host"), IntegrationErrorKind::missing_field, "missing required field: smtp_host"},
      {"password null", with("password", nullptr), IntegrationErrorKind::missing_field,
       "missing required field: password"},
      {"first missing in order", [&] {
         auto c = without("to");
         c.erase("username");
         return c;
       }(), IntegrationErrorKind::missing_field, "missing required field: username"},
      {"from without @", with("from", "nobody"), IntegrationErrorKind::invalid_input, "invalid from mailbox: missing the @ sign"},
      {"host with a path", with("smtp_host", "evil.test/x"), IntegrationErrorKind::invalid_input,
       "invalid smtp_host: not a host name"},
      {"host with a user part", with("smtp_host", "a@localhost"), IntegrationErrorKind::invalid_input,
       "invalid smtp_host: not a host name"},
  };
  std::size_t mails_before = mails("starttls").size();
  std::string auth_before = auth_log("starttls");
  for (const auto& c : cases) {
    auto result = run(c.creds);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  EXPECT_EQ(mails("starttls").size(), mails_before);
  EXPECT_EQ(auth_log("starttls"), auth_before);
}

// An empty password is not refused early: the server decides (and refuses it).
TEST_F(SmtpServers, EmptyPasswordReachesTheServer) {
  auto creds = credentials("587");
  creds["password"] = "";
  const auto before = auth_log("starttls").size();
  auto result = run(creds);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IntegrationErrorKind::service);
  EXPECT_GT(auth_log("starttls").size(), before);
}

}  // namespace
}  // namespace vistrel::connect
