// The multipart/form-data parser and boundary reader: each case fed whole, in pieces of 7 bytes
// and byte by byte must give the same fields, bytes and outcome.
#include "vistrel/engine/api/multipart.hpp"

#include <string>

#include <gtest/gtest.h>

#include "../fuzz/fuzz_types.hpp"
#include "../fuzz/multipart_events.hpp"

namespace vistrel::engine::api {
namespace {

using fuzz::run_multipart;

struct FormCase {
  const char* what;
  std::string body;
  std::string trace;  // what every split gives
};

const std::string B = "XyZ-b0undary";

std::string part(const std::string& headers, const std::string& data) {
  return "--" + B + "\r\n" + headers + "\r\n" + data + "\r\n";
}
std::string closing() { return "--" + B + "--\r\n"; }

TEST(MultipartParser, FieldsBytesAndOutcomeDoNotDependOnHowTheBodyArrives) {
  const std::string file_hdr =
      "Content-Disposition: form-data; name=\"file\"; filename=\"a b.wav\"\r\nContent-Type: audio/wav\r\n";
  const std::string near_delim = "data\r\n--" + B.substr(0, 5) + "tail\r\n-" + B;  // almost a delimiter, twice
  const FormCase cases[] = {
      {"one file field", part(file_hdr, "RIFF....") + closing(), "F file|a b.wav|audio/wav\nD RIFF....\nE\nEND\n"},
      {"two fields, the first empty",
       part("Content-Disposition: form-data; name=\"model\"\r\n", "") +
           part("Content-Disposition: form-data; name=x\r\n", "v") + closing(),
       "F model|-|-\nE\nF x|-|-\nD v\nE\nEND\n"},
      {"preamble and epilogue are skipped", "junk line\r\n" + part(file_hdr, "1") + closing() + "epilogue --" + B,
       "F file|a b.wav|audio/wav\nD 1\nE\nEND\n"},
      {"bytes that nearly form a delimiter stay data",
       part("Content-Disposition: form-data; name=\"f\"\r\n", near_delim) + closing(),
       "F f|-|-\nD " + fuzz::escape_trace(near_delim) + "\nE\nEND\n"},
      {"transport padding after a delimiter",
       "--" + B + " \t\r\nContent-Disposition: form-data; name=p\r\n\r\nz\r\n" + closing(), "F p|-|-\nD z\nE\nEND\n"},
      {"a part without headers", "--" + B + "\r\n\r\nraw\r\n" + closing(), "F -|-|-\nD raw\nE\nEND\n"},
      {"escaped quotes, filename* wins",
       part("Content-Disposition: form-data; name=\"q\\\"x\"; filename=\"C:\\dir\\a.wav\"; "
            "filename*=UTF-8''%E2%82%AC.wav\r\n",
            "e") +
           closing(),
       "F q\"x|\xE2\x82\xAC.wav|-\nD e\nE\nEND\n"},
      {"an empty form", closing(), "END\n"},
      {"no opening boundary", "hello world", "ERR multipart body has no opening boundary\n"},
      {"cut inside a part", "--" + B + "\r\n" + file_hdr + "\r\nabc", ""},
      {"cut inside part headers", "--" + B + "\r\nContent-Disposition: form-data",
       "ERR multipart body ends inside part headers\n"},
      {"no close delimiter", part(file_hdr, "abc"), ""},
      {"a header line without a colon", part("Content-Disposition form-data\r\n", "x") + closing(),
       "ERR malformed part header line\n"},
      {"an unterminated quoted name", part("Content-Disposition: form-data; name=\"open\r\n", "x") + closing(),
       "ERR malformed Content-Disposition\n"},
      {"garbage after a delimiter", "--" + B + "junk\r\n" + closing(), "ERR malformed multipart boundary line\n"},
      {"part headers past the bound",
       "--" + B + "\r\nX-Long: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\nx\r\n" + closing(),
       "ERR part headers longer than 16384 bytes\n"},
  };
  for (const auto& c : cases) {
    fuzz::write_seed("fuzz_multipart", std::string(1, '\x07') + c.body);
    const auto whole = run_multipart(B, c.body, 0);
    if (!c.trace.empty()) {
      EXPECT_EQ(whole.trace, c.trace) << c.what;
    } else {
      EXPECT_FALSE(whole.ok) << c.what;
      EXPECT_TRUE(whole.trace.ends_with("ERR multipart body ends inside a part\n")) << c.what << "\n" << whole.trace;
    }
    EXPECT_EQ(run_multipart(B, c.body, 7).trace, whole.trace) << c.what;
    EXPECT_EQ(run_multipart(B, c.body, 1).trace, whole.trace) << c.what;
  }
}

TEST(MultipartParser, ALargeFieldPassesInPiecesWithoutGrowingTheBuffer) {
  const std::string payload(3 * 1024 * 1024 + 11, 'q');
  const std::string body = part("Content-Disposition: form-data; name=\"file\"\r\n", payload) + closing();
  MultipartParser p(B);
  std::size_t got = 0, pieces = 0, largest = 0;
  bool ended = false;
  for (std::size_t at = 0; !ended;) {
    auto ev = p.next();
    ASSERT_TRUE(ev) << ev.error().message;
    if (!*ev) {
      const std::size_t n = std::min<std::size_t>(65536, body.size() - at);
      p.feed(std::string_view(body).substr(at, n));
      at += n;
      if (at == body.size()) p.finish();
      continue;
    }
    if ((*ev)->kind == MultipartEvent::Kind::data) {
      got += (*ev)->data.size();
      largest = std::max(largest, (*ev)->data.size());
      ++pieces;
    }
    ended = (*ev)->kind == MultipartEvent::Kind::end;
  }
  EXPECT_EQ(got, payload.size());
  EXPECT_GT(pieces, 40u);
  EXPECT_LE(largest, 65536u + B.size() + 4);
}

TEST(MultipartBoundary, ContentTypesAndTheirBoundaries) {
  struct Row {
    const char* content_type;
    std::optional<std::string> boundary;
  };
  const Row rows[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data;boundary=x;charset=utf-8", "x"},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; charset=utf-8", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"ends in blank \"", std::nullopt},
      {"multipart/form-data; boundary=semi<colon>", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(multipart_boundary(r.content_type), r.boundary) << r.content_type;
  EXPECT_TRUE(multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'b')));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

}  // namespace
}  // namespace vistrel::engine::api
