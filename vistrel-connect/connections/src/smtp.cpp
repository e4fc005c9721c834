#include "vistrel/connect/smtp.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "vistrel/connect/connections/testing.hpp"
#include "vistrel/connect/service_http.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::connect {
namespace {

std::mutex g_roots_mutex;
std::optional<std::string> g_trusted_roots;
std::vector<std::string> g_connect_to;

std::optional<std::string> trusted_roots_override() {
  std::lock_guard lock(g_roots_mutex);
  return g_trusted_roots;
}

std::vector<std::string> connect_to_rules() {
  std::lock_guard lock(g_roots_mutex);
  return g_connect_to;
}

IntegrationError mailbox_error(std::string_view field, std::string_view reason) {
  return integration_error(IntegrationErrorKind::invalid_input, fmt::format("invalid {} mailbox: {}", field, reason));
}

bool is_ascii_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The characters an address may not hold in our form: white space, controls and the mailbox
// punctuation that would change its meaning in a header or an SMTP command.
bool bad_address_char(unsigned char c) {
  if (is_ascii_control(c) || c == ' ') return true;
  switch (c) {
    case '<':
    case '>':
    case '(':
    case ')':
    case ',':
    case ';':
    case ':':
    case '"':
    case '[':
    case ']':
    case '\\':
      return true;
    default:
      return false;
  }
}

std::optional<std::string_view> check_address(std::string_view address) {
  if (address.empty()) return "empty address";
  for (unsigned char c : address) {
    if (bad_address_char(c)) return "the address holds a character it may not";
  }
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return "missing the @ sign";
  if (address.find('@') != at) return "more than one @ sign";
  if (at == 0) return "empty user part";
  auto domain = address.substr(at + 1);
  if (domain.empty()) return "empty domain";
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) {
    return "malformed domain";
  }
  return std::nullopt;
}

// RFC 5322 atext plus blanks: a display name made of these goes out unquoted.
bool is_plain_phrase(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return false;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
              std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string encoded_word(std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return fmt::format("=?utf-8?b?{}?=", vault::base64_encode(bytes));
}

std::string header_text(std::string_view text) { return is_ascii(text) ? std::string(text) : encoded_word(text); }

std::string rfc5322_date(std::int64_t unix_secs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A host name or an IP literal for the URL, else none: anything else would change the URL.
std::optional<std::string> url_host(std::string_view host) {
  if (is_host_name(host)) return std::string(host);
  bool ipv6 = host.find(':') != std::string_view::npos && std::ranges::all_of(host, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
              });
  if (ipv6) return fmt::format("[{}]", host);
  return std::nullopt;
}

struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t room = size * count;
  std::size_t n = std::min(room, upload->data.size() - upload->offset);
  std::copy_n(upload->data.data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::expected<void, IntegrationError> send_blocking(const SmtpSettings& settings, const std::string& text,
                                                    const std::string& from, const std::string& to) {
  auto host = url_host(settings.host);
  if (!host) {
    return std::unexpected(
        integration_error(IntegrationErrorKind::invalid_input, "invalid smtp_host: not a host name"));
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(integration_error(IntegrationErrorKind::transport, "could not start libcurl"));
  CURL* h = handle.get();
  const bool implicit_tls = settings.port == 465;
  const std::string url = fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", *host, settings.port);
  const std::string mail_from = fmt::format("<{}>", from);
  std::unique_ptr<curl_slist, ListDeleter> rcpt(curl_slist_append(nullptr, fmt::format("<{}>", to).c_str()));
  Upload upload{.data = text, .offset = 0};
  char errbuf[CURL_ERROR_SIZE] = {};
  auto roots = trusted_roots_override();
  auto rules = connect_to_rules();
  std::unique_ptr<curl_slist, ListDeleter> connect_to;
  for (const auto& rule : rules) connect_to.reset(curl_slist_append(connect_to.release(), rule.c_str()));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (!implicit_tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob blob{};
  if (roots) {
    blob.data = roots->data();
    blob.len = roots->size();
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(h, CURLOPT_USERNAME, settings.username.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, settings.password.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);

  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return {};
  std::string message = curl_easy_strerror(code);
  std::string_view detail(errbuf);
  if (!detail.empty() && detail != message) message = fmt::format("{}: {}", message, detail);
  return std::unexpected(integration_error(IntegrationErrorKind::service, std::move(message)));
}

}  // namespace

namespace testing {
void set_smtp_trusted_roots(std::optional<std::string> pem) {
  std::lock_guard lock(g_roots_mutex);
  g_trusted_roots = std::move(pem);
}
void set_smtp_connect_to(std::vector<std::string> rules) {
  std::lock_guard lock(g_roots_mutex);
  g_connect_to = std::move(rules);
}
}  // namespace testing

std::uint16_t smtp_port_from_text(std::string_view text) {
  constexpr std::uint16_t kDefault = 587;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefault;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return kDefault;
  return port;
}

std::expected<Mailbox, IntegrationError> parse_mailbox(std::string_view text, std::string_view field) {
  std::string trimmed = trim_text(text);
  std::string_view t = trimmed;
  if (t.empty()) return std::unexpected(mailbox_error(field, "empty"));
  Mailbox out;
  if (t.back() == '>') {
    auto lt = t.rfind('<');
    if (lt == std::string_view::npos) return std::unexpected(mailbox_error(field, "a \">\" without \"<\""));
    std::string name = trim_text(t.substr(0, lt));
    if (!name.empty() && name.front() == '"') {
      // A quoted name may hold anything but a bare quote.
      std::string unquoted;
      bool closed = false;
      for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 1 < name.size()) {
          unquoted.push_back(name[++i]);
        } else if (name[i] == '"') {
          closed = i + 1 == name.size();
          break;
        } else {
          unquoted.push_back(name[i]);
        }
      }
      if (!closed) return std::unexpected(mailbox_error(field, "a malformed quoted name"));
      name = std::move(unquoted);
    } else if (name.find_first_of("<>\",;:@[]\\") != std::string::npos) {
      return std::unexpected(mailbox_error(field, "the name needs quotes"));
    }
    out.display_name = std::move(name);
    out.address = std::string(t.substr(lt + 1, t.size() - lt - 2));
  } else {
    out.address = std::string(t);
  }
  for (unsigned char c : out.display_name) {
    if (is_ascii_control(c)) return std::unexpected(mailbox_error(field, "the name holds a control character"));
  }
  if (auto reason = check_address(out.address)) return std::unexpected(mailbox_error(field, *reason));
  return out;
}

std::string format_mailbox(const Mailbox& mailbox) {
  if (mailbox.display_name.empty()) return mailbox.address;
  std::string name;
  if (!is_ascii(mailbox.display_name)) {
    name = encoded_word(mailbox.display_name);
  } else if (is_plain_phrase(mailbox.display_name)) {
    name = mailbox.display_name;
  } else {
    name = "\"";
    for (char c : mailbox.display_name) {
      if (c == '"' || c == '\\') name.push_back('\\');
      name.push_back(c);
    }
    name += "\"";
  }
  return fmt::format("{} <{}>", name, mailbox.address);
}

std::string render_smtp_message(const SmtpMessage& message, std::int64_t unix_secs) {
  const bool ascii_body = is_ascii(message.body);
  std::string body;
  if (ascii_body) {
    body = message.body;
  } else {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.body.data()), message.body.size());
    std::string b64 = vault::base64_encode(bytes);
    for (std::size_t i = 0; i < b64.size(); i += 76) body += b64.substr(i, 76) + "\r\n";
  }
  std::string out;
  out += fmt::format("From: {}\r\n", format_mailbox(message.from));
  out += fmt::format("To: {}\r\n", format_mailbox(message.to));
  out += fmt::format("Subject: {}\r\n", header_text(message.subject));
  out += fmt::format("Date: {}\r\n", rfc5322_date(unix_secs));
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += fmt::format("Content-Transfer-Encoding: {}\r\n", ascii_body ? "7bit" : "base64");
  out += "\r\n";
  out += body;
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

boost::asio::awaitable<std::expected<void, IntegrationError>> send_smtp_message(const SmtpSettings& settings,
                                                                                const SmtpMessage& message) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string text = render_smtp_message(message, now.count());
  auto job = [&settings, &text, &message] {
    return send_blocking(settings, text, message.from.address, message.to.address);
  };
  try {
    auto result = co_await runtime::spawn_blocking(std::move(job));
    co_return result;
  } catch (const std::exception& e) {
    co_return std::unexpected(
        integration_error(IntegrationErrorKind::runtime, fmt::format("task failed: {}", e.what())));
  }
}

}  // namespace vistrel::connect
