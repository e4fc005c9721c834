#pragma once
// One blocking HTTP request through libcurl, for suites that talk to a server over a socket (the
// suite links CURL::libcurl).
//
//   auto r = vistrel::testing::http_call("POST", base + "/sync/init", body, {"Authorization: Bearer k"});
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace vistrel::testing {

struct HttpReply {
  long status = 0;  // 0: no reply (the transfer failed)
  std::string body;
  std::string error;  // curl's text when the transfer failed
};

// `body` present: sent with `content_type`; absent: no body and no content type.
inline HttpReply http_call(const std::string& method, const std::string& url,
                           const std::optional<std::string>& body = std::nullopt,
                           const std::vector<std::string>& headers = {},
                           const std::string& content_type = "application/json", long timeout_secs = 60) {
  HttpReply out;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  if (body) list = curl_slist_append(list, ("Content-Type: " + content_type).c_str());
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body ? body->size() : 0));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_secs);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t sz, std::size_t n, void* ud) -> std::size_t {
        static_cast<std::string*>(ud)->append(p, sz * n);
        return sz * n;
      });
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    out.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return out;
}

}  // namespace vistrel::testing
