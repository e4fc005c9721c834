// sync_import_bench [--records 10000] [--db-frames 1000000] [--crypto-runs 64]
// Imports one chunk of `records` records (frames, OCR texts, transcriptions, accessibility
// frames and UI events in equal parts) into a database that already holds `db-frames` frames:
// records/s for a fresh import (target >= 2,000) and for the same chunk again (all skipped,
// target >= 10,000), and `import ours/raw` against prepared INSERTs of the same rows in one
// transaction on a raw connection (target >= 0.05). Then `sync crypto ours/evp`: encrypt_blob_into +
// decrypt_blob_into on 1 MiB against bare EVP ChaCha20-Poly1305 seal + open of the same bytes
// (target >= 0.8), with the bare SHA-256 throughput beside it (the checksum's two passes bound
// the ratio), and the time of one Argon2id password derivation.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "vistrel/core/uuid.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/sync/chunk.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/key.hpp"

namespace {

namespace sync = vistrel::sync;
namespace db = vistrel::db;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ts(int i) {
  return fmt::format("2026-06-01T{:02}:{:02}:{:02}+00:00", (i / 3600) % 24, (i / 60) % 60, i % 60);
}

sync::SyncChunk make_chunk(int records) {
  sync::SyncChunk c;
  c.machine_id = "bench-source";
  c.time_start = ts(0);
  c.time_end = ts(records);
  const int each = records / 5;
  for (int i = 0; i < each; ++i) {
    c.frames.push_back({sync::new_sync_id(), ts(i), i, "App", "Window", std::nullopt, "display-1", std::nullopt});
    c.ocr_records.push_back({sync::new_sync_id(), c.frames.back().sync_id, fmt::format("bench words {} here", i), false,
                             std::nullopt, std::nullopt});
    c.transcriptions.push_back({sync::new_sync_id(), ts(i), fmt::format("spoken {}", i), "mic", true, std::nullopt});
    c.accessibility_records.push_back({sync::new_sync_id(), ts(i), "App", "Window", fmt::format("tree {}", i), {}});
    sync::UiEventSyncRecord u;
    u.sync_id = sync::new_sync_id();
    u.timestamp = ts(i);
    u.event_type = "click";
    u.relative_ms = i;
    u.x = i;
    c.ui_events.push_back(std::move(u));
  }
  return c;
}

void must(const db::DbResult<std::int64_t>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{}: {}\n", what, r.error().to_string());
    std::exit(1);
  }
}

// The same rows as plain prepared INSERTs in one transaction (fresh sync ids).
double raw_insert_seconds(const std::string& path, const sync::SyncChunk& c) {
  db::OpenOptions o;
  auto conn = db::Connection::open(path, o);
  if (!conn) std::exit(1);
  const auto start = Clock::now();
  must(conn->execute("BEGIN IMMEDIATE"), "begin");
  const auto now = "2026-06-02T00:00:00+00:00";
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const auto f = sync::new_sync_id();
    must(conn->execute("INSERT INTO video_chunks (file_path, device_name, sync_id, machine_id) VALUES ('cloud://' || "
                       "?1, ?2, ?1, ?3)",
                       f, std::string("display-1"), c.machine_id),
         "chunk");
    const auto chunk_id = conn->last_insert_rowid();
    must(conn->execute("INSERT INTO frames (video_chunk_id, offset_index, timestamp, app_name, window_name, "
                       "device_name, sync_id, machine_id, synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       chunk_id, static_cast<std::int64_t>(i), c.frames[i].timestamp, std::string("App"),
                       std::string("Window"), std::string("display-1"), f, c.machine_id, std::string(now)),
         "frame");
    const auto frame_id = conn->last_insert_rowid();
    must(conn->execute("INSERT INTO ocr_text (frame_id, text, focused, app_name, sync_id, synced_at) VALUES (?1, ?2, "
                       "0, ?3, ?4, ?5)",
                       frame_id, c.ocr_records[i].text, std::string("App"), sync::new_sync_id(), std::string(now)),
         "ocr");
    must(conn->execute("UPDATE frames SET full_text = ?1 WHERE id = ?2", c.ocr_records[i].text, frame_id), "text");
    const auto t = sync::new_sync_id();
    must(conn->execute("INSERT INTO audio_chunks (file_path, sync_id, machine_id) VALUES ('cloud://' || ?1, ?1, ?2)", t,
                       c.machine_id),
         "audio chunk");
    must(conn->execute("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                       "device, is_input_device, sync_id, synced_at) VALUES (?1, 0, ?2, ?3, 'mic', 1, ?4, ?5)",
                       conn->last_insert_rowid(), c.transcriptions[i].timestamp, c.transcriptions[i].transcription, t,
                       std::string(now)),
         "transcription");
    must(conn->execute("INSERT INTO frames (timestamp, app_name, window_name, full_text, text_source, sync_id, "
                       "machine_id, synced_at) VALUES (?1, 'App', 'Window', ?2, 'accessibility', ?3, ?4, ?5)",
                       c.accessibility_records[i].timestamp, c.accessibility_records[i].text_content,
                       sync::new_sync_id(), c.machine_id, std::string(now)),
         "accessibility");
    must(conn->execute("INSERT INTO ui_events (timestamp, event_type, relative_ms, x, sync_id, machine_id, synced_at) "
                       "VALUES (?1, 'click', ?2, ?2, ?3, ?4, ?5)",
                       c.ui_events[i].timestamp, static_cast<std::int64_t>(i), sync::new_sync_id(), c.machine_id,
                       std::string(now)),
         "ui event");
  }
  must(conn->execute("COMMIT"), "commit");
  return seconds(Clock::now() - start);
}

// Both sides seal into one ciphertext buffer and open into one plaintext buffer, each allocated
// before the clock starts and reused by every run, and both set up a cipher context per seal
// and per open: the ratio is what our blob layer costs over the cipher, not the allocator's or
// the kernel's first-touch page faults.
double evp_seconds(const std::vector<std::uint8_t>& plain, int runs) {
  const auto key = vistrel::vault::Key32::random();
  const auto nonce = vistrel::vault::random_nonce();
  std::vector<std::uint8_t> sealed(plain.size() + 16), opened(plain.size());
  const auto start = Clock::now();
  for (int r = 0; r < runs; ++r) {
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(e, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(e, sealed.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(e, sealed.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + plain.size());
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(d, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_DecryptUpdate(d, opened.data(), &n, sealed.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + plain.size());
    if (EVP_DecryptFinal_ex(d, opened.data() + n, &m) != 1) std::exit(1);
    EVP_CIPHER_CTX_free(d);
  }
  return seconds(Clock::now() - start);
}

// The two SHA-256 passes a blob needs (the checksum on seal, its check on open), alone.
double sha_seconds(const std::vector<std::uint8_t>& plain, int runs) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto start = Clock::now();
  for (int r = 0; r < 2 * runs; ++r) {
    if (EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::exit(1);
  }
  return seconds(Clock::now() - start);
}

void seal_and_open(const std::vector<std::uint8_t>& plain, const sync::UnlockedKeys& keys, sync::EncryptedBlob& blob,
                   sync::Bytes& opened) {
  if (!sync::sync_crypto::encrypt_blob_into(plain, sync::BlobType::ocr, keys, std::nullopt, blob)) std::exit(1);
  const auto meta = sync::sync_crypto::build_upload_request(blob, "s", "e", 1);
  if (!sync::sync_crypto::decrypt_blob_into(blob.ciphertext, meta.encryption_nonce, meta.checksum, keys, opened))
    std::exit(1);
}

double ours_seconds(const std::vector<std::uint8_t>& plain, int runs) {
  const auto keys = sync::sync_derive_subkeys(vistrel::vault::Key32::random(), 1);
  sync::EncryptedBlob blob;
  sync::Bytes opened;
  seal_and_open(plain, keys, blob, opened);  // sizes the two buffers, as the baseline's are
  const auto start = Clock::now();
  for (int r = 0; r < runs; ++r) seal_and_open(plain, keys, blob, opened);
  return seconds(Clock::now() - start);
}

// The forms that return new buffers (a fresh ciphertext and plaintext per blob), for comparison.
double ours_fresh_seconds(const std::vector<std::uint8_t>& plain, int runs) {
  const auto keys = sync::sync_derive_subkeys(vistrel::vault::Key32::random(), 1);
  const auto start = Clock::now();
  for (int r = 0; r < runs; ++r) {
    auto blob = sync::sync_crypto::encrypt_blob(plain, sync::BlobType::ocr, keys, std::nullopt);
    if (!blob) std::exit(1);
    const auto meta = sync::sync_crypto::build_upload_request(*blob, "s", "e", 1);
    auto opened = sync::sync_crypto::decrypt_blob_in_place(std::move(blob->ciphertext), meta.encryption_nonce,
                                                           meta.checksum, sync::BlobType::ocr, keys);
    if (!opened) std::exit(1);
  }
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The sync import and the sync crypto against their raw baselines"};
  int records = 10000;
  long db_frames = 1000000;
  int crypto_runs = 64;
  std::string dir = std::filesystem::temp_directory_path().string();
  app.add_option("--records", records, "records in the imported chunk");
  app.add_option("--db-frames", db_frames, "frames already in the database");
  app.add_option("--crypto-runs", crypto_runs, "1 MiB blobs sealed and opened");
  app.add_option("--dir", dir, "folder for the database");
  CLI11_PARSE(app, argc, argv);

  const auto folder = std::filesystem::path(dir) / ("sync-import-bench-" + vistrel::core::random_uuid_v4());
  std::filesystem::create_directories(folder);
  const auto path = (folder / "db.sqlite").string();
  vistrel::runtime::RuntimeOptions ro;
  ro.worker_threads = 2;
  ro.blocking_threads = 4;
  auto rt = vistrel::runtime::Runtime::create(std::move(ro));
  if (!rt) return 1;
  auto opened = (*rt)->block_on(db::DatabaseManager::open(path));
  if (!opened || !*opened) {
    fmt::print(stderr, "open failed\n");
    return 1;
  }
  auto manager = **opened;
  {
    db::OpenOptions o;
    auto conn = db::Connection::open(path, o);
    if (!conn) return 1;
    const auto start = Clock::now();
    must(conn->execute("BEGIN IMMEDIATE"), "begin");
    must(conn->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) INSERT INTO "
                       "frames (timestamp, device_name, sync_id) SELECT '2025-01-01T00:00:00+00:00', 'display-1', "
                       "printf('%08x-0000-4000-8000-%012x', i, i) FROM n",
                       static_cast<std::int64_t>(db_frames)),
         "seed");
    must(conn->execute("COMMIT"), "commit");
    fmt::print("seeded {} frames in {:.1f} s\n", db_frames, seconds(Clock::now() - start));
  }

  const auto chunk = make_chunk(records);
  const auto count = static_cast<double>(sync::sync_chunk_record_count(chunk));
  vistrel::engine::sync_provider::EngineSyncProvider provider("bench-target", manager);
  auto timed = [&](const char* what) {
    const auto start = Clock::now();
    auto r = (*rt)->block_on(provider.import_chunk(chunk));
    const double s = seconds(Clock::now() - start);
    if (!r || !*r) {
      fmt::print(stderr, "{} failed\n", what);
      std::exit(1);
    }
    fmt::print("{}: {} written, {} skipped, {:.0f} records/s\n", what, (*r)->imported(), (*r)->skipped, count / s);
    return s;
  };
  const double fresh = timed("fresh import");
  const double again = timed("re-import");
  (void)again;
  const double raw = raw_insert_seconds(path, chunk);
  fmt::print("raw prepared INSERTs in one transaction: {:.0f} records/s\n", count / raw);
  fmt::print("import ours/raw: {:.3f}\n", raw / fresh);
  (void)(*rt)->block_on(manager->close());

  std::vector<std::uint8_t> plain(1 << 20);
  vistrel::vault::random_bytes(plain);
  (void)evp_seconds(plain, 2);  // warms the cipher and the pages of the input
  const double evp = evp_seconds(plain, crypto_runs);
  const double sha = sha_seconds(plain, crypto_runs);
  const double ours = ours_seconds(plain, crypto_runs);
  const double fresh_ours = ours_fresh_seconds(plain, crypto_runs);
  const double mib = static_cast<double>(crypto_runs);
  fmt::print("sync crypto: ours {:.0f} MB/s, bare EVP {:.0f} MB/s (seal + open of 1 MiB, buffers reused)\n", mib / ours,
             mib / evp);
  fmt::print("sync crypto: bare SHA-256 {:.0f} MB/s; two passes on top of bare EVP allow at most ours/evp {:.3f}\n",
             2 * mib / sha, evp / (evp + sha));
  fmt::print("sync crypto with new buffers per blob (encrypt_blob, decrypt_blob_in_place): {:.0f} MB/s\n",
             mib / fresh_ours);
  fmt::print("sync crypto ours/evp: {:.3f}\n", evp / ours);

  const std::vector<std::uint8_t> salt(32, 1);
  const std::string password = "bench password";
  const auto start = Clock::now();
  auto key = sync::derive_sync_password_key(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()), salt);
  if (!key) return 1;
  fmt::print("argon2id (64 MiB, 3 passes, 4 lanes): {:.0f} ms\n", seconds(Clock::now() - start) * 1000);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
