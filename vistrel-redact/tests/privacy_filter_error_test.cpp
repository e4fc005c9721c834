#include "vistrel/redact/privacy_filter_error.hpp"

#include <gtest/gtest.h>

using vistrel::redact::PrivacyFilterError;
using vistrel::redact::to_string;

TEST(PrivacyFilterError, TextsOfEveryKind) {
  struct Case {
    PrivacyFilterError error;
    std::string text;
  };
  const Case cases[] = {
      {{PrivacyFilterError::RequestFailed{"connection refused"}}, "privacy filter request failed: connection refused"},
      {{PrivacyFilterError::BadStatus{503, "Service Unavailable"}},
       "privacy filter returned status: 503 Service Unavailable"},
      {{PrivacyFilterError::BadStatus{599, ""}}, "privacy filter returned status: 599"},
      {{PrivacyFilterError::AttestationFailed{"measurement mismatch"}},
       "privacy filter attestation failed: measurement mismatch"},
      // An empty detail keeps the colon and the blank, with nothing after them.
      {{PrivacyFilterError::AttestationFailed{""}}, "privacy filter attestation failed: "},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}
