#pragma once
// A stand-in for the cloud sync API and its blob store, on our HTTP server at 127.0.0.1 with a
// runtime of its own (real clock), so the code under test may run on a virtual clock.
//
//   auto cloud = FakeCloud::start();
//   auto config = sync_config_new("token", "device", "host", "linux");
//   config.api_url = cloud->api_url();                 // http://127.0.0.1:<port>/api/sync
//   ... upload ...
//   EXPECT_EQ(cloud->blobs().size(), 1u);
//
// POST /api/sync/upload answers a ticket whose upload URL is a PUT address on the fake itself
// (/storage/<blob id>?sig=...); PUT stores the bytes; POST /api/sync/upload/complete completes
// the blob and reports the storage figures. The switches script the faults.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::sync::testing {

// An upload's metadata as the fake received it (the body of POST /upload).
struct FakeUploadMeta {
  std::string blob_type;
  std::string time_start;
  std::string time_end;
  std::uint64_t size_bytes = 0;
  std::string checksum;
  std::string device_id;
  std::uint32_t key_version = 0;
  std::string encryption_nonce;
  std::optional<std::vector<std::string>> search_tokens;  // absent when the body had none
};

struct FakeBlob {
  std::string blob_id;
  FakeUploadMeta meta;
  std::string bytes;  // what was PUT (the ciphertext)
  bool put = false;
  bool completed = false;
};

// One request the fake answered.
struct FakeRequest {
  std::string method;
  std::string path;
  std::optional<std::string> authorization;
  std::optional<std::string> device_id;
  std::string body;  // empty for PUTs (their bytes are in the blob)
  std::uint16_t status = 0;
};

struct FakeCloudOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string address = "127.0.0.1";
  // When set, every completed blob is written there as <blob id>.bin and <blob id>.json.
  std::optional<std::filesystem::path> dump_dir;
  std::uint64_t storage_limit = 10ull * 1024 * 1024 * 1024;
};

class FakeCloud {
 public:
  // Binds and starts serving; throws std::runtime_error when the port cannot be bound.
  static std::unique_ptr<FakeCloud> start(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const;
  // http://127.0.0.1:<port>/api/sync
  std::string api_url() const;

  // ---- switches (take effect for the next request) ----
  // After `n` completed blobs, POST /upload answers 403 {"error":"storage quota exceeded",
  // "code":"QUOTA_EXCEEDED"}; nullopt lifts it.
  void set_quota_after(std::optional<std::size_t> n);
  // Every API request answers 401.
  void set_unauthorized(bool on);
  // The next `k` PUTs answer `status` (503 by default) with a short text body.
  void fail_next_puts(std::size_t k, std::uint16_t status = 503);
  // POST /upload answers {"success":false,"error":"blob refused"} for metadata the predicate
  // picks (the checksum is the SHA-256 of the plaintext, so a test can name a file by it).
  void refuse_blobs(std::function<bool(const FakeUploadMeta&)> predicate);
  // POST /upload answers success without a blob_id.
  void set_omit_blob_id(bool on);

  // ---- what happened ----
  std::vector<FakeBlob> blobs() const;            // every ticket issued, in order
  std::vector<FakeBlob> completed_blobs() const;  // the completed ones, in order
  std::vector<FakeRequest> requests() const;
  std::size_t count_requests(const std::string& method, const std::string& path_prefix) const;
  std::uint64_t storage_used() const;
  void clear();

  struct State;

 private:
  FakeCloud() = default;
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace vistrel::sync::testing
