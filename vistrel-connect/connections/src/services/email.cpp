// The credential test of email: one short message to the default recipient over the user's SMTP
// server ("test email sent").
#include "vistrel/connect/smtp.hpp"

#include "services/service_tests.hpp"

namespace vistrel::connect::services {

TestTask test_email(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)client;
  (void)secret_store;
  SmtpSettings settings;
  VISTREL_CO_TRY(settings.host, required_credential(credentials, "smtp_host"));
  VISTREL_CO_TRY(auto port_text, required_credential(credentials, "smtp_port"));
  VISTREL_CO_TRY(settings.username, required_credential(credentials, "username"));
  VISTREL_CO_TRY(settings.password, required_credential(credentials, "password"));
  VISTREL_CO_TRY(auto from_text, required_credential(credentials, "from"));
  VISTREL_CO_TRY(auto to_text, required_credential(credentials, "to"));
  settings.port = smtp_port_from_text(port_text);
  VISTREL_CO_TRY(auto from, parse_mailbox(from_text, "from"));
  VISTREL_CO_TRY(auto to, parse_mailbox(to_text, "to"));
  SmtpMessage message{
      .from = std::move(from), .to = std::move(to), .subject = "vistrel test", .body = "vistrel email connected"};
  auto sent = co_await send_smtp_message(settings, message);
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return std::string("test email sent");
}

}  // namespace vistrel::connect::services
