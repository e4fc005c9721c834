#pragma once
// The e-mail integration's SMTP exchange (libcurl, on the blocking pool): the port rule, our small
// mailbox parser, the test message and one send. Port 465 is implicit TLS; every other port must
// upgrade with STARTTLS before anything else is sent, so a password never travels in the clear.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/connect/integration.hpp"

namespace vistrel::connect {

// An unsigned 16-bit decimal number with one optional leading "+"; anything else is 587.
std::uint16_t smtp_port_from_text(std::string_view text);

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local@domain
};
// A bare address or `Display Name <local@domain>`; `field` names the credential in the error.
std::expected<Mailbox, IntegrationError> parse_mailbox(std::string_view text, std::string_view field);
// "Name <a@b>" with the name quoted or encoded as the header needs, or just the address.
std::string format_mailbox(const Mailbox& mailbox);

struct SmtpMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string body;
};
// The whole message text with CRLF line ends: From, To, Subject, Date, Content-Type
// ("text/plain; charset=utf-8") and Content-Transfer-Encoding headers, then the body.
std::string render_smtp_message(const SmtpMessage& message, std::int64_t unix_secs);

struct SmtpSettings {
  std::string host;
  std::uint16_t port = 587;
  std::string username;
  std::string password;
};

// One message: connect, TLS (implicit on 465, required STARTTLS otherwise; the certificate must
// match the host), authenticate, one sender, one recipient, data, quit. On the blocking pool; the
// caller keeps both arguments alive until the result is in (await it at once).
boost::asio::awaitable<std::expected<void, IntegrationError>> send_smtp_message(const SmtpSettings& settings,
                                                                                const SmtpMessage& message);

}  // namespace vistrel::connect
