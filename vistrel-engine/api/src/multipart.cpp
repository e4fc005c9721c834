#include "vistrel/engine/api/multipart.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::api {

namespace {

constexpr std::string_view kLogTarget = "vistrel_engine::api::multipart";
constexpr std::string_view kCrlf = "\r\n";
// Blanks between a delimiter and its line end (RFC 2046 transport padding).
constexpr std::size_t kMaxPadding = 256;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 2046: bcharsnospace := DIGIT / ALPHA / "'" / "(" / ")" / "+" / "_" / "," / "-" / "." / "/"
// / ":" / "=" / "?"; a blank may stand anywhere but last.
bool is_boundary_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Parameters after a media type or disposition type: `; name=value` with a token or a quoted
// string. Calls `on(name, value)`; false when the list does not parse.
template <class On>
bool parse_parameters(std::string_view s, On&& on) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && is_blank(s[i])) ++i;
  };
  for (;;) {
    skip_blanks();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_blanks();
    if (i == s.size()) return true;  // a trailing ";"
    const std::size_t name_at = i;
    while (i < s.size() && is_token_char(s[i])) ++i;
    const std::string_view name = s.substr(name_at, i - name_at);
    if (name.empty()) return false;
    skip_blanks();
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    skip_blanks();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only a quote or a backslash is taken as escaped: browsers send Windows paths unescaped.
        if (c == '\\' && i < s.size() && (s[i] == '"' || s[i] == '\\')) {
          value += s[i++];
          continue;
        }
        value += c;
      }
      if (!closed) return false;
    } else {
      const std::size_t at = i;
      while (i < s.size() && s[i] != ';' && !is_blank(s[i])) ++i;
      value = std::string(s.substr(at, i - at));
    }
    on(name, std::move(value));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 5987 ext-value: charset ' language ' percent-encoded bytes; only UTF-8 is taken.
std::optional<std::string> decode_ext_value(std::string_view v) {
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (!iequals(v.substr(0, q1), "utf-8")) return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = hex_value(v[i + 1]), lo = hex_value(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The header block (without the empty line closing it) into the field; false when malformed.
bool parse_part_headers(std::string_view block, MultipartField& field, std::string& why) {
  while (!block.empty()) {
    auto end = block.find(kCrlf);
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      why = "malformed part header line";
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) {
      why = "malformed part header name";
      return false;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      why = "malformed part header value";
      return false;
    }
    field.headers.add(std::string(name), std::string(value));
  }
  if (auto ct = field.headers.get("content-type")) field.content_type = std::string(*ct);
  if (auto cd = field.headers.get("content-disposition")) {
    std::size_t i = 0;
    while (i < cd->size() && is_token_char((*cd)[i])) ++i;
    if (i == 0) {
      why = "malformed Content-Disposition";
      return false;
    }
    std::optional<std::string> plain, extended;
    const bool ok = parse_parameters(cd->substr(i), [&](std::string_view key, std::string value) {
      if (iequals(key, "name")) {
        field.name = std::move(value);
      } else if (iequals(key, "filename")) {
        plain = std::move(value);
      } else if (iequals(key, "filename*")) {
        extended = decode_ext_value(value);
      }
    });
    if (!ok) {
      why = "malformed Content-Disposition";
      return false;
    }
    field.filename = extended ? std::move(extended) : std::move(plain);
  }
  return true;
}

MultipartError error_of(MultipartErrorKind kind, std::string message) { return {kind, {}, std::move(message)}; }

}  // namespace

std::string_view kind_name(MultipartErrorKind kind) noexcept {
  switch (kind) {
    case MultipartErrorKind::malformed:
      return "malformed";
    case MultipartErrorKind::body_too_large:
      return "body_too_large";
    case MultipartErrorKind::body_not_readable:
      return "body_not_readable";
  }
  return "malformed";
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const auto semi = content_type.find(';');
  const std::string_view mime = trim(content_type.substr(0, semi));
  if (!iequals(mime, "multipart/form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string> boundary;
  bool twice = false;
  const bool ok = parse_parameters(content_type.substr(semi), [&](std::string_view key, std::string value) {
    if (!iequals(key, "boundary")) return;
    if (boundary) twice = true;
    boundary = std::move(value);
  });
  if (!ok || twice || !boundary) return std::nullopt;
  const std::string& b = *boundary;
  if (b.empty() || b.size() > kMaxBoundaryLength || b.back() == ' ') return std::nullopt;
  if (!std::all_of(b.begin(), b.end(), is_boundary_char)) return std::nullopt;
  return boundary;
}

// ---- the parser ----

MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary) {
  // The first delimiter may open the body: a line end before it makes every delimiter alike.
  buf_ = std::string(kCrlf);
}

void MultipartParser::feed(std::string_view bytes) {
  if (finished_ || state_ == State::done || state_ == State::failed) return;
  // Drop what was consumed before growing, so the buffer stays near one piece.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void MultipartParser::finish() { finished_ = true; }

void MultipartParser::consume(std::size_t n) { pos_ += n; }

std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::fail(std::string message) {
  state_ = State::failed;
  error_ = error_of(MultipartErrorKind::malformed, std::move(message));
  buf_.clear();
  pos_ = 0;
  return std::unexpected(error_);
}

std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::next() {
  for (;;) {
    const State before = state_;
    const std::size_t at = pos_;
    std::expected<std::optional<MultipartEvent>, MultipartError> r;
    switch (state_) {
      case State::failed:
        return std::unexpected(error_);
      case State::done:
        return MultipartEvent{.kind = MultipartEvent::Kind::end};
      case State::preamble:
        r = step_preamble();
        break;
      case State::after_delimiter:
        r = step_after_delimiter();
        break;
      case State::headers:
        r = step_headers();
        break;
      case State::body:
        r = step_body();
        break;
    }
    if (!r || *r) return r;
    // No event: go on while the step moved, else wait for input (after finish() a step that
    // cannot go on has failed already).
    if (state_ == before && pos_ == at) return std::optional<MultipartEvent>{};
  }
}

std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::step_preamble() {
  const std::string_view p = pending();
  const auto at = p.find(delimiter_);
  if (at == std::string_view::npos) {
    if (finished_) return fail("multipart body has no opening boundary");
    // Keep what could be the start of a delimiter.
    if (p.size() >= delimiter_.size()) consume(p.size() - (delimiter_.size() - 1));
    return std::optional<MultipartEvent>{};
  }
  consume(at + delimiter_.size());
  state_ = State::after_delimiter;
  return std::optional<MultipartEvent>{};
}

std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::step_after_delimiter() {
  const std::string_view p = pending();
  if (p.size() < 2) {
    if (finished_) return fail("multipart body ends inside a boundary line");
    return std::optional<MultipartEvent>{};
  }
  if (p.starts_with("--")) {
    consume(p.size());  // the epilogue is not read
    state_ = State::done;
    buf_.clear();
    pos_ = 0;
    if (in_field_) {
      in_field_ = false;
      return MultipartEvent{.kind = MultipartEvent::Kind::field_end};
    }
    return MultipartEvent{.kind = MultipartEvent::Kind::end};
  }
  std::size_t i = 0;
  while (i < p.size() && is_blank(p[i]) && i <= kMaxPadding) ++i;
  if (i > kMaxPadding) return fail("malformed multipart boundary line");
  if (p.size() - i < 2) {
    if (finished_) return fail("multipart body ends inside a boundary line");
    return std::optional<MultipartEvent>{};
  }
  if (p.substr(i, 2) != kCrlf) return fail("malformed multipart boundary line");
  consume(i + 2);
  state_ = State::headers;
  if (in_field_) {
    in_field_ = false;
    return MultipartEvent{.kind = MultipartEvent::Kind::field_end};
  }
  return std::optional<MultipartEvent>{};
}

std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::step_headers() {
  const std::string_view p = pending();
  std::size_t block_end = 0, skip = 0;
  if (p.starts_with(kCrlf)) {
    block_end = 0;
    skip = 2;
  } else {
    const auto at = p.substr(0, std::min(p.size(), kMaxPartHeaderBytes + 4)).find("\r\n\r\n");
    if (at == std::string_view::npos) {
      if (p.size() >= kMaxPartHeaderBytes + 4)
        return fail(fmt::format("part headers longer than {} bytes", kMaxPartHeaderBytes));
      if (finished_) return fail("multipart body ends inside part headers");
      return std::optional<MultipartEvent>{};
    }
    if (at + 4 > kMaxPartHeaderBytes)
      return fail(fmt::format("part headers longer than {} bytes", kMaxPartHeaderBytes));
    block_end = at;
    skip = at + 4;
  }
  MultipartEvent ev{.kind = MultipartEvent::Kind::field_start};
  std::string why;
  if (!parse_part_headers(p.substr(0, block_end), ev.field, why)) return fail(why);
  consume(skip);
  state_ = State::body;
  in_field_ = true;
  return std::optional<MultipartEvent>{std::move(ev)};
}

std::expected<std::optional<MultipartEvent>, MultipartError> MultipartParser::step_body() {
  const std::string_view p = pending();
  const auto at = p.find(delimiter_);
  if (at == 0) {
    consume(delimiter_.size());
    state_ = State::after_delimiter;
    return std::optional<MultipartEvent>{};
  }
  std::size_t take = 0;
  if (at != std::string_view::npos) {
    take = at;
  } else if (finished_) {
    // What is held back goes out first, so the bytes seen do not depend on how they came.
    if (p.empty()) return fail("multipart body ends inside a part");
    take = p.size();
  } else if (p.size() >= delimiter_.size()) {
    take = p.size() - (delimiter_.size() - 1);
  }
  if (take == 0) return std::optional<MultipartEvent>{};
  MultipartEvent ev{.kind = MultipartEvent::Kind::data};
  ev.data.assign(p.substr(0, take));
  consume(take);
  return std::optional<MultipartEvent>{std::move(ev)};
}

// ---- the stream over a request ----

MultipartStream::MultipartStream(server::Request& request, std::string boundary)
    : request_(&request), boundary_(boundary), parser_(std::move(boundary)) {}

boost::asio::awaitable<std::expected<MultipartEvent, MultipartError>> MultipartStream::pull() {
  for (;;) {
    auto ev = parser_.next();
    if (!ev) co_return std::unexpected(std::move(ev.error()));
    if (*ev) co_return std::move(**ev);
    auto piece = co_await request_->read_body_chunk();
    if (!piece) {
      const auto kind = piece.error().kind == server::BodyErrorKind::too_large ? MultipartErrorKind::body_too_large
                                                                               : MultipartErrorKind::body_not_readable;
      co_return std::unexpected(MultipartError{kind, "reading the multipart body", piece.error().message});
    }
    if (!*piece) {
      parser_.finish();
    } else {
      parser_.feed(**piece);
    }
  }
}

boost::asio::awaitable<std::expected<std::optional<MultipartField>, MultipartError>> MultipartStream::next_field() {
  for (;;) {
    auto ev = co_await pull();
    if (!ev) co_return std::unexpected(std::move(ev.error()));
    switch (ev->kind) {
      case MultipartEvent::Kind::field_start:
        in_field_ = true;
        co_return std::optional<MultipartField>{std::move(ev->field)};
      case MultipartEvent::Kind::end:
        in_field_ = false;
        co_return std::optional<MultipartField>{};
      case MultipartEvent::Kind::data:
      case MultipartEvent::Kind::field_end:
        in_field_ = false;
        break;  // the rest of a field the caller did not read
    }
  }
}

boost::asio::awaitable<std::expected<std::optional<std::string>, MultipartError>> MultipartStream::read_chunk() {
  if (!in_field_) co_return std::optional<std::string>{};
  auto ev = co_await pull();
  if (!ev) co_return std::unexpected(std::move(ev.error()));
  if (ev->kind == MultipartEvent::Kind::data) co_return std::optional<std::string>{std::move(ev->data)};
  // field_end (a field start or the end cannot come before it).
  in_field_ = false;
  co_return std::optional<std::string>{};
}

boost::asio::awaitable<std::expected<std::string, MultipartError>> MultipartStream::read_field_to_end(
    std::size_t limit) {
  std::string out;
  for (;;) {
    auto piece = co_await read_chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return out;
    if (out.size() + (*piece)->size() > limit)
      co_return std::unexpected(error_of(MultipartErrorKind::body_too_large, "field larger than its limit"));
    out += **piece;
  }
}

std::expected<MultipartStream, server::Response> open_multipart(server::Request& request) {
  std::optional<std::string> boundary;
  if (auto ct = request.header("content-type")) boundary = multipart_boundary(*ct);
  if (!boundary) {
    log::trace(kLogTarget, "rejecting request");
    return std::unexpected(server::Response::text(400, std::string(kInvalidBoundaryText)));
  }
  return MultipartStream(request, std::move(*boundary));
}

}  // namespace vistrel::engine::api
