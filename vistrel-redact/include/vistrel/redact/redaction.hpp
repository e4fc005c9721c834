#pragma once
// What every redactor answers with: categories and their placeholders, spans over a text's bytes,
// one output per input text, the redactor error, the one rendering rule and the redactor
// interface itself.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vistrel::redact {

// Values 0 to 11 are the on-device model's categories in the same order.
enum class RedactionCategory : std::uint8_t {
  Person = 0,
  Email,
  Phone,
  Address,
  Url,
  Company,
  Repo,
  Handle,
  Channel,
  Id,
  Date,
  Secret,
  Sensitive,
};
inline constexpr std::size_t kRedactionCategoryCount = 13;
// The "no category" value of an optional category kept in one byte.
inline constexpr std::uint8_t kNoCategory = 13;

// "[PERSON]", "[EMAIL]", ... "[SENSITIVE]".
std::string_view placeholder(RedactionCategory category);
// The category's name as written in settings ("Person", "Email", ...); case-insensitive parse.
std::string_view category_name(RedactionCategory category);
std::optional<RedactionCategory> parse_redaction_category(std::string_view name);

struct RedactionSpan {
  std::string text;                    // the covered input bytes; empty when the range is not on character boundaries
  std::optional<std::string> subtype;  // the pattern detector's name; absent for model findings
  std::uint64_t start = 0;             // byte offsets into the input, end excluded
  std::uint64_t end = 0;
  RedactionCategory category = RedactionCategory::Sensitive;
  friend bool operator==(const RedactionSpan&, const RedactionSpan&) = default;
};

struct RedactionOutput {
  std::string input;
  std::string redacted;
  std::vector<RedactionSpan> spans;  // ascending start, not overlapping
  // A model step was asked and failed: `redacted` holds the pattern findings only, and the text
  // should be looked at again once the model answers.
  bool ai_failed = false;
  friend bool operator==(const RedactionOutput&, const RedactionOutput&) = default;
};

struct RedactError {
  struct Http {
    std::string message;  // the HTTP client's error, causes one per line
  };
  struct HttpStatus {
    std::uint16_t code = 0;
    std::string body;
  };
  struct Runtime {
    std::string message;
  };
  struct Unavailable {
    std::string message;
  };
  struct Database {
    std::string message;
  };
  struct Unexpected {
    std::string message;
  };
  std::variant<Http, HttpStatus, Runtime, Unavailable, Database, Unexpected> kind;
  std::string context;

  // "redactor http request failed: {}", "redactor returned status {}: {}", ...
  std::string to_string() const;
};

// The input with each span replaced by its category's placeholder. Spans are taken in ascending
// start (stable); one starting before the end of the last kept span is skipped. Spans that are
// reversed, end past the text or cut a character are skipped too: the caller's bug stays
// contained instead of slicing text apart.
std::string render_with_placeholders(std::string_view input, const std::vector<RedactionSpan>& spans);

// Whether `pos` is a character boundary of `text` (the end counts; past the end does not).
bool is_char_boundary(std::string_view text, std::size_t pos);

class PiiRedactor {
 public:
  virtual ~PiiRedactor() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t version() const = 0;
  // One output per input, in input order, or one error for the whole batch.
  virtual boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) = 0;
  // A batch of one; an empty batch answer is Unexpected "empty batch result".
  boost::asio::awaitable<std::expected<RedactionOutput, RedactError>> redact(std::string text);
};

// An image in memory for the image detector: encoded bytes (PNG or JPEG) as captured.
struct ImageRef {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::string_view label;  // names the image in errors (its path), may be empty
};
struct ImageRegion {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  RedactionCategory category = RedactionCategory::Sensitive;
  float score = 0;
};
using ImageDetection = ImageRegion;

class ImagePiiDetector {
 public:
  virtual ~ImagePiiDetector() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t version() const = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<ImageRegion>, RedactError>> detect(ImageRef image) = 0;
};

}  // namespace vistrel::redact
