// The binding of the three transcription routes: their readers refuse before any body runs, the
// bodies get what was read and their replies go out unchanged, the routes answer 501 while no
// body is plugged in, and an upload streams through the multipart reader in pieces.
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "audio_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

struct Seen {
  std::mutex mu;
  int calls = 0;
  std::optional<api::RetranscribeRequest> retranscribe;
  std::optional<std::pair<std::int64_t, api::MeetingRetranscribeRequest>> meeting;
};

retranscribe::TranscriptionBodies stub_bodies(std::shared_ptr<Seen> seen) {
  retranscribe::TranscriptionBodies b;
  b.retranscribe = [seen](std::shared_ptr<server::AppState>,
                          api::RetranscribeRequest r) -> boost::asio::awaitable<server::Response> {
    std::lock_guard lk(seen->mu);
    ++seen->calls;
    const bool given = r.audio_chunk_ids || (r.start && r.end);
    seen->retranscribe = std::move(r);
    if (!given) co_return api::error_json_400("must provide audio_chunk_ids or start+end time range");
    co_return server::Response::json(200, R"({"chunks_processed":0,"transcriptions":[]})");
  };
  b.meeting = [seen](std::shared_ptr<server::AppState>, std::int64_t id, api::MeetingRetranscribeRequest r)
      -> boost::asio::awaitable<api::HandlerResult<api::MeetingRetranscribeResponse>> {
    std::lock_guard lk(seen->mu);
    ++seen->calls;
    seen->meeting = std::pair{id, std::move(r)};
    if (id != 8)
      co_return std::unexpected(api::error_pair_with_status(404, "meeting not found: " + std::to_string(id)));
    co_return api::MeetingRetranscribeResponse{8, "whisper-large-v3-turbo", 3, 2, 1, 12.0, 5};
  };
  // Counts the "file" field's bytes and pieces; a failure answers with its kind.
  b.transcriptions = [seen](std::shared_ptr<server::AppState>,
                            api::MultipartStream& form) -> boost::asio::awaitable<server::Response> {
    {
      std::lock_guard lk(seen->mu);
      ++seen->calls;
    }
    std::uint64_t bytes = 0, pieces = 0;
    std::string names;
    for (;;) {
      auto field = co_await form.next_field();
      if (!field) co_return server::Response::text(400, std::string(api::kind_name(field.error().kind)));
      if (!*field) break;
      names += (*field)->name.value_or("?") + ";";
      for (;;) {
        auto piece = co_await form.read_chunk();
        if (!piece) co_return server::Response::text(400, std::string(api::kind_name(piece.error().kind)));
        if (!*piece) break;
        bytes += (*piece)->size();
        ++pieces;
      }
    }
    co_return server::Response::json(200,
                                     fmt::format(R"({{"names":"{}","bytes":{},"pieces":{}}})", names, bytes, pieces));
  };
  return b;
}

TEST(RetranscribeBinding, ReadersRefuseFirstAndBodiesGetWhatWasRead) {
  auto seen = std::make_shared<Seen>();
  AudioHarness h({.bodies = stub_bodies(seen)});
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    std::string content_type;
    long status;
    std::string expect;  // exact, or with '~' a part
    bool reaches_body;
  };
  const std::string json = "application/json";
  const Case cases[] = {
      {"{} passes the reader", "/audio/retranscribe", "{}", json, 400,
       R"({"error":"must provide audio_chunk_ids or start+end time range"})", true},
      {"ids as a text", "/audio/retranscribe", R"({"audio_chunk_ids":"12"})", json, 422, "~audio_chunk_ids", false},
      {"vocabulary as texts", "/audio/retranscribe", R"({"audio_chunk_ids":[1],"vocabulary":["hello"]})", json, 422,
       "~vocabulary", false},
      {"a repeated member", "/audio/retranscribe", R"({"audio_chunk_ids":[1],"audio_chunk_ids":[2]})", json, 422,
       "~audio_chunk_ids", false},
      {"not JSON", "/audio/retranscribe", "{", json, 400, "", false},
      {"no JSON content type", "/audio/retranscribe", "{}", "text/plain", 415,
       "Expected request with `Content-Type: application/json`", false},
      {"a bad time", "/audio/retranscribe", R"({"start":"yesterday-ish","end":"2024-05-01T10:00:00Z"})", json, 422,
       "~start", false},
      {"a meeting id that is no integer", "/meetings/abc/retranscribe", "{}", json, 400,
       "Invalid URL: Cannot parse `abc` to a `i64`", false},
      {"a vocabulary entry without word", "/meetings/7/retranscribe", R"({"vocabulary":[{"replacement":"x"}]})", json,
       422, "~word", false},
      {"the body's error pair", "/meetings/7/retranscribe", "{}", json, 404, R"({"error":"meeting not found: 7"})",
       true},
      {"the body's reply, seconds as a float", "/meetings/8/retranscribe", R"({"engine":"whisper-large-v3-turbo"})",
       json, 200,
       R"({"meeting_id":8,"engine":"whisper-large-v3-turbo","chunks_found":3,"chunks_processed":2,)"
       R"("batches_processed":1,"seconds_processed":12.0,"replaced_segments":5})",
       true},
      {"an upload with a JSON content type", "/v1/audio/transcriptions", "{}", json, 400,
       "Invalid `boundary` for `multipart/form-data` request", false},
      {"an upload without a boundary", "/v1/audio/transcriptions", "x", "multipart/form-data", 400,
       "Invalid `boundary` for `multipart/form-data` request", false},
      {"a malformed form reaches the body, which sees it", "/v1/audio/transcriptions", "no delimiter here",
       "multipart/form-data; boundary=b0", 400, "malformed", true},
  };
  for (const auto& c : cases) {
    int before = 0;
    {
      std::lock_guard lk(seen->mu);
      before = seen->calls;
    }
    const auto r = h.request("POST", c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.expect.empty() && c.expect[0] == '~') {
      EXPECT_NE(r.body.find(c.expect.substr(1)), std::string::npos) << c.what << ": " << r.body;
    } else if (!c.expect.empty()) {
      EXPECT_EQ(r.body, c.expect) << c.what;
    }
    std::lock_guard lk(seen->mu);
    EXPECT_EQ(seen->calls - before, c.reaches_body ? 1 : 0) << c.what;
  }

  // What the readers hand over: "" and null are no time, the entries keep their replacements.
  const auto r =
      h.post("/audio/retranscribe",
             R"({"audio_chunk_ids":[4,-2],"start":"2024-05-01T10:00:00Z","end":"","engine":null,)"
             R"("vocabulary":[{"word":"Vistrel","replacement":"vistrel"},{"word":"x"}],"prompt":"p","x":1})");
  EXPECT_EQ(r.status, 200) << r.body;  // ids given: the body goes on
  std::lock_guard lk(seen->mu);
  ASSERT_TRUE(seen->retranscribe);
  const auto& got = *seen->retranscribe;
  EXPECT_EQ(got.audio_chunk_ids, (std::vector<std::int64_t>{4, -2}));
  ASSERT_TRUE(got.start);
  EXPECT_EQ(*got.start, db::parse_rfc3339("2024-05-01T10:00:00Z")->instant);
  EXPECT_FALSE(got.end);
  EXPECT_FALSE(got.engine);
  ASSERT_TRUE(got.vocabulary);
  ASSERT_EQ(got.vocabulary->size(), 2u);
  EXPECT_EQ((*got.vocabulary)[0].replacement, "vistrel");
  EXPECT_FALSE((*got.vocabulary)[1].replacement);
  EXPECT_EQ(got.prompt, "p");
  ASSERT_TRUE(seen->meeting);
  EXPECT_EQ(seen->meeting->first, 8);
  EXPECT_EQ(seen->meeting->second.engine, "whisper-large-v3-turbo");
}

TEST(RetranscribeBinding, WithoutBodiesTheRoutesAnswer501AfterTheirReaders) {
  AudioHarness h;
  struct Case {
    std::string target, body, content_type;
    long status;
    std::string expect;
  };
  const Case cases[] = {
      {"/audio/retranscribe", "{}", "application/json", 501,
       R"({"error":"not implemented yet","handler":"retranscribe_handler"})"},
      {"/audio/retranscribe", R"({"audio_chunk_ids":"12"})", "application/json", 422, ""},
      {"/meetings/7/retranscribe", "{}", "application/json", 501,
       R"({"error":"not implemented yet","handler":"vistrel_engine::routes::retranscribe::retranscribe_meeting_handler"})"},
      {"/meetings/x/retranscribe", "{}", "application/json", 400, ""},
      {"/v1/audio/transcriptions", "--b\r\n\r\nx\r\n--b--\r\n", "multipart/form-data; boundary=b", 501,
       R"({"error":"not implemented yet","handler":"audio_transcriptions_handler"})"},
      {"/v1/audio/transcriptions", "{}", "application/json", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
  };
  for (const auto& c : cases) {
    const auto r = h.request("POST", c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    if (!c.expect.empty()) {
      EXPECT_EQ(r.body, c.expect) << c.target;
    }
  }
}

// ---- uploads ----

std::uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream s(line.substr(std::strlen(key)));
      std::uint64_t kib = 0;
      s >> kib;
      return kib;
    }
  }
  return 0;
}

// A form of one "file" field whose bytes are made as curl asks for them.
struct StreamedForm {
  std::string head, tail;
  std::uint64_t payload = 0;
  std::uint64_t sent = 0;
  std::uint64_t total() const { return head.size() + payload + tail.size(); }
  static std::size_t read(char* buf, std::size_t size, std::size_t n, void* ud) {
    auto* f = static_cast<StreamedForm*>(ud);
    std::size_t room = size * n, out = 0;
    while (room > 0 && f->sent < f->total()) {
      const std::uint64_t at = f->sent;
      std::size_t k = 0;
      if (at < f->head.size()) {
        k = std::min<std::uint64_t>(room, f->head.size() - at);
        std::memcpy(buf + out, f->head.data() + at, k);
      } else if (at < f->head.size() + f->payload) {
        k = std::min<std::uint64_t>(room, f->head.size() + f->payload - at);
        std::memset(buf + out, 'a' + static_cast<int>(at % 23), k);
      } else {
        const std::uint64_t t = at - f->head.size() - f->payload;
        k = std::min<std::uint64_t>(room, f->tail.size() - t);
        std::memcpy(buf + out, f->tail.data() + t, k);
      }
      out += k;
      room -= k;
      f->sent += k;
    }
    return out;
  }
};

StreamedForm make_form(std::uint64_t payload) {
  StreamedForm form;
  form.head =
      "--upload-b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n";
  form.tail = "\r\n--upload-b0undary--\r\n";
  form.payload = payload;
  return form;
}

HttpReply upload(const std::string& base, std::uint64_t payload, bool declared) {
  StreamedForm form = make_form(payload);
  HttpReply out;
  CURL* c = curl_easy_init();
  const std::string url = base + "/v1/audio/transcriptions";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: multipart/form-data; boundary=upload-b0undary");
  headers = curl_slist_append(headers, "Expect:");
  if (!declared) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &StreamedForm::read);
  curl_easy_setopt(c, CURLOPT_READDATA, &form);
  if (declared) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.total()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        static_cast<std::string*>(ud)->append(p, sz * n);
        return sz * n;
      });
  const CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

TEST(RetranscribeBinding, A200MiBUploadReachesTheBodyInPiecesWithoutBeingHeld) {
  auto seen = std::make_shared<Seen>();
  AudioHarness h({.bodies = stub_bodies(seen)});
  (void)h.get("/audio/device/status");            // the server's buffers and pools in use once
  std::ofstream("/proc/self/clear_refs") << "5";  // peak RSS back to the current RSS
  const std::uint64_t before = status_kib("VmRSS:");
  constexpr std::uint64_t kPayload = 200ull * 1024 * 1024;
  const auto r = upload(h.base(), kPayload, true);
  const std::uint64_t peak = status_kib("VmHWM:");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["names"], "file;");
  EXPECT_EQ(j["bytes"].get<std::uint64_t>(), kPayload);
  EXPECT_GT(j["pieces"].get<std::uint64_t>(), 1000u);
  EXPECT_LT(peak - std::min(peak, before), 64u * 1024) << "RSS grew by " << (peak - before) / 1024 << " MiB";
}

TEST(RetranscribeBinding, OneBytePastTheRouteLimitIsBodyTooLarge) {
  auto seen = std::make_shared<Seen>();
  AudioHarness h({.bodies = stub_bodies(seen)});
  // The form's own bytes: head and tail around the payload.
  const std::uint64_t overhead = make_form(0).total();
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "Content-Length" : "chunked");
    const auto r = upload(h.base(), server::kTranscriptionBodyLimit + 1 - overhead, declared);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.body, "body_too_large");
  }
  // Exactly at the limit the whole form is read.
  const auto at_limit = upload(h.base(), server::kTranscriptionBodyLimit - overhead, true);
  EXPECT_EQ(at_limit.status, 200) << at_limit.body;
}

}  // namespace
}  // namespace vistrel::engine::routes::test
