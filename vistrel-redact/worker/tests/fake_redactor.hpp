#pragma once
// A scripted model step for the redaction suites: answers or fails as told and records what it saw.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vistrel/redact/redaction.hpp"

namespace vistrel::redact::test {

class FakeRedactor final : public PiiRedactor {
 public:
  using Answer = std::function<std::expected<RedactionOutput, RedactError>(const std::string&)>;
  FakeRedactor(std::string name, std::uint32_t version, Answer answer)
      : name_(std::move(name)), version_(version), answer_(std::move(answer)) {}

  std::string_view name() const override { return name_; }
  std::uint32_t version() const override { return version_; }
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override {
    std::vector<RedactionOutput> out;
    for (const auto& t : texts) {
      {
        std::lock_guard lk(mu_);
        seen_.push_back(t);
      }
      auto a = answer_(t);
      if (!a) co_return std::unexpected(a.error());
      out.push_back(std::move(*a));
    }
    co_return out;
  }
  std::vector<std::string> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::string name_;
  std::uint32_t version_;
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Answers the text unchanged.
inline FakeRedactor::Answer echo() {
  return [](const std::string& t) -> std::expected<RedactionOutput, RedactError> { return RedactionOutput{t, t, {}}; };
}
inline FakeRedactor::Answer fail_with(RedactError e) {
  return [e](const std::string&) -> std::expected<RedactionOutput, RedactError> { return std::unexpected(e); };
}

}  // namespace vistrel::redact::test
