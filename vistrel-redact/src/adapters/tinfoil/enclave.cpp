#include "vistrel/redact/enclave.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"

#ifndef VISTREL_PRIVACY_FILTER_HOST
#define VISTREL_PRIVACY_FILTER_HOST ""
#endif

namespace vistrel::redact {

namespace {

constexpr std::string_view kTarget = "vistrel_redact::tinfoil";
constexpr std::string_view kDefaultRepo = "vistrel/privacy-filter";
constexpr std::string_view kPinMismatch = "Certificate fingerprint mismatch";
// Texts in a failure's causes that mean the enclave is no longer the one attested.
constexpr std::string_view kDriftMarkers[] = {"Certificate fingerprint mismatch", "tls handshake eof",
                                              "peer closed connection without sending TLS close_notify",
                                              "invalid peer certificate"};

std::optional<std::string> env_text(const core::EnvReader& env, std::string_view name) {
  auto v = env ? env(name) : std::nullopt;
  if (v && !core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// A key usable as a header value: no control characters.
bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// libcurl reports a pin mismatch as "SSL: public key does not match pinned public key".
core::HttpClientError mark_pin_failure(core::HttpClientError e) {
  if (e.message.find("pinned public key") != std::string::npos)
    e.message = std::string(kPinMismatch) + "\n" + e.message;
  return e;
}

class PinnedClient final : public EnclaveClient {
 public:
  PinnedClient(std::shared_ptr<core::HttpClient> http, std::string ca_file, std::string pin)
      : http_(std::move(http)), ca_file_(std::move(ca_file)), pin_(std::move(pin)) {}

  std::expected<core::HttpResponse, core::HttpClientError> send(core::HttpRequest request) override {
    request.ca_file = ca_file_;
    request.pinned_public_key = pin_;
    auto r = http_->send(request);
    if (!r) return std::unexpected(mark_pin_failure(std::move(r.error())));
    return r;
  }

 private:
  std::shared_ptr<core::HttpClient> http_;
  std::string ca_file_;
  std::string pin_;
};

}  // namespace

std::string_view builtin_enclave_host() { return VISTREL_PRIVACY_FILTER_HOST; }

std::string enclave_host_of(std::string_view text) {
  if (text.starts_with("https://"))
    text.remove_prefix(8);
  else if (text.starts_with("http://"))
    text.remove_prefix(7);
  return std::string(text.substr(0, text.find('/')));
}

EnclaveSettings resolve_enclave_settings(const core::EnvReader& env, const EnclaveOverrides& given) {
  EnclaveSettings s;
  std::optional<std::string> host = given.enclave;
  for (std::string_view name : {"VISTREL_PRIVACY_FILTER_ENCLAVE", "VISTREL_PRIVACY_FILTER_URL", "TINFOIL_BASE_URL"})
    if (!host) host = env_text(env, name);
  if (!host && !builtin_enclave_host().empty()) host = std::string(builtin_enclave_host());
  s.host_configured = host.has_value();
  s.host = host ? enclave_host_of(*host) : std::string();
  s.repo = given.repo ? *given.repo : env_text(env, "VISTREL_PRIVACY_FILTER_REPO").value_or(std::string(kDefaultRepo));
  s.api_key = given.api_key;
  if (!s.api_key) s.api_key = env_text(env, "VISTREL_PRIVACY_FILTER_API_KEY");
  if (!s.api_key) s.api_key = env_text(env, "TINFOIL_API_KEY");
  s.ca_file = env_text(env, "VISTREL_PRIVACY_FILTER_CA_FILE").value_or("");
  s.pin = env_text(env, "VISTREL_PRIVACY_FILTER_PIN").value_or("");
  return s;
}

PinnedTlsAttestor::PinnedTlsAttestor(std::string ca_file, std::string pin, std::shared_ptr<core::HttpClient> http)
    : ca_file_(std::move(ca_file)), pin_(std::move(pin)), http_(core::client_or_default(std::move(http))) {}

std::expected<std::shared_ptr<EnclaveClient>, std::string> PinnedTlsAttestor::attest(const std::string& host,
                                                                                     const std::string& repo) {
  // Without a pin the client would trust any certificate the CAs vouch for: nothing is sent.
  if (pin_.empty()) return std::unexpected("no pinned enclave key configured");
  auto client = std::make_shared<PinnedClient>(http_, ca_file_, pin_);
  core::HttpRequest req{.method = "GET",
                        .url = "https://" + host + "/attestation",
                        .headers = {{"Accept", "application/json"}},
                        .timeout = std::chrono::seconds(10)};
  auto r = client->send(req);
  if (!r) return std::unexpected(r.error().to_string());
  if (r->status < 200 || r->status > 299)
    return std::unexpected("attestation answered status " + std::to_string(r->status));
  const auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("repo") || !doc["repo"].is_string())
    return std::unexpected(std::string("attestation answer has no repo"));
  const std::string got = doc["repo"].get<std::string>();
  if (got != repo) return std::unexpected("enclave runs " + got + ", expected " + repo);
  return client;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

EnclaveSession::EnclaveSession(EnclaveSettings settings, std::shared_ptr<EnclaveAttestor> attestor,
                               std::shared_ptr<runtime::Clock> clock)
    : settings_(std::move(settings)),
      attestor_(attestor ? std::move(attestor) : std::make_shared<PinnedTlsAttestor>(settings_.ca_file, settings_.pin)),
      clock_(clock ? std::move(clock) : runtime::real_clock()) {
  if (!settings_.api_key) {
    log::warn(kTarget,
              "tinfoil redactor has no api key — requests will be un-authenticated. Set "
              "VISTREL_PRIVACY_FILTER_API_KEY or pass via TinfoilConfig.api_key.");
  } else if (!header_safe(*settings_.api_key)) {
    log::warn(kTarget, "tinfoil api key invalid for HTTP header; sending un-authed");
  } else {
    authorization_ = "Bearer " + *settings_.api_key;
  }
}

std::expected<std::shared_ptr<EnclaveClient>, FilterFailure> EnclaveSession::client() {
  auto fresh = [&]() -> std::shared_ptr<EnclaveClient> {
    std::shared_lock lk(slot_mutex_);
    if (slot_ && clock_->now() - slot_->created < kClientLifetime) return slot_->client;
    return nullptr;
  };
  if (auto c = fresh()) return c;
  std::lock_guard refresh(refresh_mutex_);
  if (auto c = fresh()) return c;  // another caller refreshed it meanwhile
  attestations_.fetch_add(1);
  auto attested = attestor_->attest(settings_.host, settings_.repo);
  if (!attested)
    return std::unexpected(FilterFailure{FilterFailure::Kind::attestation,
                                         "tinfoil attestation failed for " + settings_.host + ": " + attested.error()});
  std::unique_lock lk(slot_mutex_);
  slot_ = Slot{*attested, clock_->now()};
  return *attested;
}

void EnclaveSession::invalidate() {
  std::unique_lock lk(slot_mutex_);
  slot_.reset();
}

std::expected<std::string, FilterFailure> EnclaveSession::filter(std::string_view text,
                                                                 std::chrono::milliseconds timeout,
                                                                 const std::vector<std::string>& labels) {
  if (!settings_.host_configured || settings_.host.empty())
    return std::unexpected(FilterFailure{FilterFailure::Kind::no_host, "no enclave host configured"});
  auto c = client();
  if (!c) return std::unexpected(std::move(c.error()));

  nlohmann::ordered_json body;
  body["text"] = std::string(text);
  body["include_spans"] = false;
  if (!labels.empty()) body["labels"] = labels;
  core::HttpRequest req{.method = "POST",
                        .url = "https://" + settings_.host + "/filter",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        .timeout = timeout};
  if (authorization_) req.headers.emplace_back("Authorization", *authorization_);
  auto r = (*c)->send(std::move(req));
  if (!r) {
    const std::string causes = r.error().to_string();
    for (std::string_view marker : kDriftMarkers) {
      if (causes.find(marker) == std::string::npos) continue;
      log::warn(kTarget,
                "tinfoil: attestation drift detected — invalidating cached client; next request will re-attest");
      invalidate();
      break;
    }
    return std::unexpected(FilterFailure{FilterFailure::Kind::transport, causes});
  }
  if (r->status < 200 || r->status > 299) {
    FilterFailure f{FilterFailure::Kind::status};
    f.status = r->status;
    f.body = std::move(r->body);
    return std::unexpected(std::move(f));
  }
  const auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("redacted") || !doc["redacted"].is_string())
    return std::unexpected(FilterFailure{FilterFailure::Kind::decode, "error decoding response body"});
  return doc["redacted"].get<std::string>();
}

}  // namespace vistrel::redact
