#include "vistrel/secrets/secret_store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::secrets {
namespace {

constexpr std::string_view kTarget = "vistrel_secrets::secret_store";

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS secrets ("
    " key TEXT PRIMARY KEY,"
    " value BLOB NOT NULL,"
    " nonce BLOB NOT NULL,"
    " created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),"
    " updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),"
    " expires_at TEXT)";

// Both times are bound in the one stored form of the database; an update keeps created_at.
constexpr std::string_view kUpsert =
    "INSERT INTO secrets (key, value, nonce, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, nonce = excluded.nonce, updated_at = excluded.updated_at";

SecretsError db_error(std::string_view context, const db::DbError& e) {
  return SecretsError::make(SecretsErrorKind::database, std::string(context), e.message);
}

bool all_zero(const db::Blob& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

struct Row {
  db::Blob value, nonce;
};

}  // namespace

Async<std::shared_ptr<SecretStore>> SecretStore::open(std::shared_ptr<db::ConnectionPool> pool,
                                                      std::optional<vault::Key32> key, PlainSecrets plain) {
  auto r = co_await pool->with_connection(
      [](db::Connection& c) -> db::DbResult<void> { return c.execute_batch(kCreateTable); });
  if (!r) co_return std::unexpected(db_error("failed to create secrets table", r.error()));
  co_return std::make_shared<SecretStore>(std::move(pool), std::move(key), plain);
}

Async<std::shared_ptr<SecretStore>> SecretStore::open(std::shared_ptr<db::ConnectionPool> pool, StoreKey key) {
  // Named before the await (g++ 12 coroutine temporaries, docs/runtime.md).
  auto opening = open(std::move(pool), std::move(key.key), key.plain);
  auto store = co_await std::move(opening);
  co_return store;
}

Async<std::optional<vault::Bytes>> SecretStore::get(std::string key) {
  auto row = co_await pool_->with_connection([&key](db::Connection& c) -> db::DbResult<std::optional<Row>> {
    VISTREL_TRY(auto st, c.cached("SELECT value, nonce FROM secrets WHERE key = ?"));
    st.bind_text(1, key);
    VISTREL_TRY(auto has, st.step());
    if (!has) return std::optional<Row>{};
    VISTREL_TRY(auto value, st.get<db::Blob>(0));
    VISTREL_TRY(auto nonce, st.get<db::Blob>(1));
    return std::optional<Row>(Row{std::move(value), std::move(nonce)});
  });
  if (!row) co_return std::unexpected(db_error("failed to get secret", row.error()));
  if (!*row) co_return std::optional<vault::Bytes>{};
  auto& [value, nonce] = **row;
  if (all_zero(nonce)) {
    auto decoded = vault::base64_decode(vault::as_text(value));
    if (!decoded)
      co_return std::unexpected(SecretsError::make(SecretsErrorKind::format, "failed to decode base64 secret"));
    co_return std::optional<vault::Bytes>(std::move(*decoded));
  }
  if (!key_) {
    co_return std::unexpected(SecretsError::make(
        SecretsErrorKind::keychain, fmt::format("secret '{}' is encrypted but no decryption key available", key)));
  }
  if (nonce.size() != vault::kNonceSize) {
    co_return std::unexpected(SecretsError::make(SecretsErrorKind::format, "invalid nonce length"));
  }
  vault::Nonce n{};
  std::copy(nonce.begin(), nonce.end(), n.begin());
  auto plain = vault::aead_open(*key_, n, value);
  if (!plain)
    co_return std::unexpected(
        SecretsError::make(SecretsErrorKind::crypto, fmt::format("decryption failed: {}", plain.error())));
  co_return std::optional<vault::Bytes>(std::move(*plain));
}

Async<void> SecretStore::set(std::string key, vault::Bytes secret) {
  db::Blob value, nonce(vault::kNonceSize, 0);
  if (!key_ && plain_ == PlainSecrets::refused) {
    vault::secure_clear(secret.data(), secret.size());
    co_return std::unexpected(SecretsError::make(SecretsErrorKind::keychain, "failed to set secret",
                                                 "no store key available; refusing to store the secret unencrypted"));
  }
  if (key_) {
    const vault::Nonce n = vault::random_nonce();
    auto sealed = vault::aead_seal(*key_, n, secret);
    if (!sealed)
      co_return std::unexpected(
          SecretsError::make(SecretsErrorKind::crypto, fmt::format("encryption failed: {}", sealed.error())));
    value = std::move(*sealed);
    nonce.assign(n.begin(), n.end());
  } else {
    const std::string text = vault::base64_encode(secret);
    value.assign(text.begin(), text.end());
  }
  vault::secure_clear(secret.data(), secret.size());
  const std::string now = db::now_db_timestamp();
  auto r = co_await pool_->with_connection([&](db::Connection& c) -> db::DbResult<void> {
    VISTREL_TRY(auto st, c.cached(kUpsert));
    st.bind_text(1, key).bind_blob(2, value).bind_blob(3, nonce).bind_text(4, now).bind_text(5, now);
    VISTREL_TRY_VOID(st.execute());
    return {};
  });
  if (!r) co_return std::unexpected(db_error("failed to set secret", r.error()));
  co_return std::expected<void, SecretsError>{};
}

Async<void> SecretStore::erase(std::string key) {
  auto r = co_await pool_->with_connection([&key](db::Connection& c) -> db::DbResult<void> {
    VISTREL_TRY(auto st, c.cached("DELETE FROM secrets WHERE key = ?"));
    st.bind_text(1, key);
    VISTREL_TRY_VOID(st.execute());
    return {};
  });
  if (!r) co_return std::unexpected(db_error("failed to delete secret", r.error()));
  co_return std::expected<void, SecretsError>{};
}

Async<std::vector<std::string>> SecretStore::list(std::string prefix) {
  auto r = co_await pool_->with_connection([&prefix](db::Connection& c) -> db::DbResult<std::vector<std::string>> {
    VISTREL_TRY(auto st, c.cached("SELECT key FROM secrets WHERE key LIKE ?"));
    st.bind_text(1, prefix + "%");
    std::vector<std::string> keys;
    for (;;) {
      VISTREL_TRY(auto has, st.step());
      if (!has) break;
      VISTREL_TRY(auto k, st.get<std::string>(0));
      keys.push_back(std::move(k));
    }
    return keys;
  });
  if (!r) co_return std::unexpected(db_error("failed to list secrets", r.error()));
  co_return std::move(*r);
}

Async<std::optional<std::string>> SecretStore::get_updated_at(std::string key) {
  auto r = co_await pool_->with_connection([&key](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    VISTREL_TRY(auto st, c.cached("SELECT updated_at FROM secrets WHERE key = ?"));
    st.bind_text(1, key);
    VISTREL_TRY(auto has, st.step());
    if (!has) return std::optional<std::string>{};
    VISTREL_TRY(auto t, st.get<std::string>(0));
    return std::optional<std::string>(std::move(t));
  });
  if (!r) co_return std::unexpected(db_error("failed to get secret timestamp", r.error()));
  co_return std::move(*r);
}

Async<std::optional<nlohmann::json>> SecretStore::get_json(std::string key) {
  VISTREL_CO_TRY(auto raw, co_await get(key));
  if (!raw) co_return std::optional<nlohmann::json>{};
  auto j = core::parse_json(vault::as_text(*raw));
  vault::secure_clear(raw->data(), raw->size());
  if (!j) co_return std::unexpected(SecretsError::make(SecretsErrorKind::format, "failed to deserialize JSON secret"));
  co_return std::optional<nlohmann::json>(nlohmann::json(*j));
}

Async<void> SecretStore::set_json(std::string key, nlohmann::json value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    co_return std::unexpected(SecretsError::make(SecretsErrorKind::format, "failed to serialize to JSON"));
  }
  vault::Bytes bytes(text.begin(), text.end());
  vault::secure_clear(text.data(), text.size());
  co_return co_await set(std::move(key), std::move(bytes));
}

namespace {

std::optional<db::UtcTime> modified_time(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return db::UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Whether the file is strictly newer than the stored secret; unknown times count as not newer.
boost::asio::awaitable<bool> file_is_newer(SecretStore& store, const std::string& key,
                                           const std::filesystem::path& file) {
  auto stored = co_await store.get_updated_at(key);
  auto mtime = modified_time(file);
  if (!stored || !*stored || !mtime) co_return false;
  auto t = db::parse_utc_datetime_text(**stored);  // the stored form and older "…Z" texts
  co_return t&&* mtime > *t;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& s : items) q.push_back(fmt::format("\"{}\"", s));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

}  // namespace

Async<LegacyImport> migrate_legacy_secrets(std::filesystem::path data_dir, std::shared_ptr<SecretStore> store) {
  if (auto n = fix_credential_permissions(data_dir); n > 0)
    log::info(kTarget, "fixed permissions on {} secret files", n);
  LegacyImport out;
  namespace fs = std::filesystem;
  constexpr std::string_view kSuffix = "-oauth.json";

  std::vector<fs::path> oauth_files;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code sec;
    if (name.size() < kSuffix.size() || !name.ends_with(kSuffix) || !it->is_regular_file(sec) || sec) continue;
    oauth_files.push_back(it->path());
  }
  std::sort(oauth_files.begin(), oauth_files.end());
  for (const auto& path : oauth_files) {
    const std::string name = path.filename().string();
    const std::string key = "oauth:" + name.substr(0, name.size() - kSuffix.size());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      out.errors.push_back(fmt::format("{}: read failed: {}", name, std::strerror(errno)));
      continue;
    }
    vault::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
    auto existing = co_await store->get(key);
    bool write = false;
    if (!existing) {
      log::info(kTarget, "re-migrating {} (old encrypted value unreadable, likely key change)", name);
      write = true;
    } else if (*existing) {
      if (co_await file_is_newer(*store, key, path)) {
        log::info(kTarget, "re-importing {} (file newer than store)", name);
        write = true;
      } else {
        out.skipped.push_back(fmt::format("{} (already migrated)", name));
      }
    } else {
      write = true;
    }
    if (!write) continue;
    auto r = co_await store->set(key, std::move(bytes));
    if (!r) {
      out.errors.push_back(fmt::format("{}: {}", name, r.error().to_string()));
    } else {
      out.migrated.push_back(fmt::format("{} -> {}", name, key));
      log::info(kTarget, "migrated {} -> {} (file kept for legacy readers)", name, key);
    }
  }

  const auto conn_path = data_dir / "connections.json";
  std::error_code cec;
  if (fs::is_regular_file(conn_path, cec)) {
    std::ifstream in(conn_path, std::ios::binary);
    if (!in) {
      out.errors.push_back(fmt::format("connections.json: read failed: {}", std::strerror(errno)));
    } else {
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto doc = core::parse_json(text);
      if (!doc) {
        out.errors.push_back(fmt::format("connections.json: parse failed: {}", doc.error().to_string()));
      } else if (doc->is_object()) {
        for (const auto& [member, value] : doc->items()) {
          const std::string key = "cred:" + member;
          std::string compact;
          try {
            compact = value.dump();
          } catch (const nlohmann::json::exception&) {
            continue;
          }
          auto existing = co_await store->get(key);
          bool write = !existing || !*existing;
          if (!write) {
            if (co_await file_is_newer(*store, key, conn_path))
              write = true;
            else
              out.skipped.push_back(fmt::format("connections.json/{} (already migrated)", member));
          }
          if (!write) continue;
          auto r = co_await store->set(key, vault::Bytes(compact.begin(), compact.end()));
          if (!r) {
            out.errors.push_back(fmt::format("connections.json/{}: {}", member, r.error().to_string()));
          } else {
            out.migrated.push_back(fmt::format("connections.json/{} -> {}", member, key));
            log::info(kTarget, "migrated connections.json/{} -> {}", member, key);
          }
        }
      }
    }
  }
  if (!out.migrated.empty())
    log::info(kTarget, "migrated {} legacy secrets: {}", out.migrated.size(), quoted_list(out.migrated));
  if (!out.errors.empty()) log::warn(kTarget, "secret migration errors: {}", quoted_list(out.errors));
  co_return out;
}

}  // namespace vistrel::secrets
