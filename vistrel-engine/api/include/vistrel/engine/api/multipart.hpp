#pragma once
// The streaming multipart/form-data reader. The boundary is taken from the content type before
// any body byte is read (400 "Invalid `boundary` for `multipart/form-data` request" otherwise);
// then fields come one after the other, each with its name, file name and content type, and the
// field's bytes in pieces as the body arrives through Request::read_body_chunk. Memory stays
// bounded by one body piece plus the boundary, whatever the size of a field.
//
//   auto form = api::open_multipart(req);
//   if (!form) co_return std::move(form.error());
//   while (auto field = co_await form->next_field()) {        // error or end: stop
//     if (!*field) break;                                       // end of the form
//     while (auto piece = co_await form->read_chunk()) { ... }  // nullopt: end of the field
//   }
//
// The push parser underneath has no I/O: the fuzz target and the tests feed it bytes directly.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::api {

inline constexpr std::string_view kInvalidBoundaryText = "Invalid `boundary` for `multipart/form-data` request";
// The header block of one part (every header line and the empty line closing it).
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBoundaryLength = 70;

enum class MultipartErrorKind : std::uint8_t {
  malformed,          // not a well-formed form: missing delimiter, bad part headers, cut short
  body_too_large,     // BodyTooLarge: the body passed the route's limit
  body_not_readable,  // the transport failed
};
std::string_view kind_name(MultipartErrorKind kind) noexcept;

struct MultipartError {
  MultipartErrorKind kind = MultipartErrorKind::malformed;
  std::string context;
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<MultipartError>);

// The boundary of a "multipart/form-data" content type (type and parameter names in any case,
// the value bare or quoted): 1 to 70 characters of RFC 2046's set, not ending in a blank.
std::optional<std::string> multipart_boundary(std::string_view content_type);

struct MultipartField {
  std::optional<std::string> name;          // Content-Disposition's name
  std::optional<std::string> filename;      // filename*, else filename
  std::optional<std::string> content_type;  // the part's Content-Type
  server::Headers headers;                  // every header of the part, as sent
};

// One step of the parser.
struct MultipartEvent {
  enum class Kind : std::uint8_t { field_start, data, field_end, end };
  Kind kind = Kind::end;
  MultipartField field;  // field_start
  std::string data;      // data: never empty
};

class MultipartParser {
 public:
  explicit MultipartParser(std::string boundary);

  // More body bytes, then (once) the end of the body.
  void feed(std::string_view bytes);
  void finish();
  // The next event; nullopt when more input is needed (never after finish()). After `end` or an
  // error every call gives the same again.
  std::expected<std::optional<MultipartEvent>, MultipartError> next();
  bool done() const { return state_ == State::done; }

 private:
  enum class State : std::uint8_t { preamble, after_delimiter, headers, body, done, failed };
  std::expected<std::optional<MultipartEvent>, MultipartError> fail(std::string message);
  std::expected<std::optional<MultipartEvent>, MultipartError> step_preamble();
  std::expected<std::optional<MultipartEvent>, MultipartError> step_after_delimiter();
  std::expected<std::optional<MultipartEvent>, MultipartError> step_headers();
  std::expected<std::optional<MultipartEvent>, MultipartError> step_body();
  void consume(std::size_t n);
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }

  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;
  std::size_t pos_ = 0;
  State state_ = State::preamble;
  bool finished_ = false;
  bool in_field_ = false;
  MultipartError error_;
};

// An open form over a request (which must outlive it).
class MultipartStream {
 public:
  MultipartStream(server::Request& request, std::string boundary);
  MultipartStream(MultipartStream&&) noexcept = default;

  // The next field (what is left of the current one is skipped); nullopt at the end of the form.
  boost::asio::awaitable<std::expected<std::optional<MultipartField>, MultipartError>> next_field();
  // The next piece of the current field's bytes; nullopt at its end (or before any field).
  boost::asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> read_chunk();
  // The rest of the current field, refused with body_too_large past `limit` bytes.
  boost::asio::awaitable<std::expected<std::string, MultipartError>> read_field_to_end(std::size_t limit);

  const std::string& boundary() const { return boundary_; }
  server::Request& request() { return *request_; }

 private:
  boost::asio::awaitable<std::expected<MultipartEvent, MultipartError>> pull();

  server::Request* request_;
  std::string boundary_;
  MultipartParser parser_;
  bool in_field_ = false;
};

// The multipart reader of a route: the boundary, or the 400 plain-text refusal (logged at trace
// as "rejecting request").
std::expected<MultipartStream, server::Response> open_multipart(server::Request& request);

}  // namespace vistrel::engine::api
