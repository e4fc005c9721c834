#include "vistrel/sync/error.hpp"

#include <fmt/format.h>

namespace vistrel::sync {

std::string_view kind_name(SyncErrorKind kind) noexcept {
  switch (kind) {
    case SyncErrorKind::Crypto:
      return "Crypto";
    case SyncErrorKind::Key:
      return "Key";
    case SyncErrorKind::Network:
      return "Network";
    case SyncErrorKind::Auth:
      return "Auth";
    case SyncErrorKind::Server:
      return "Server";
    case SyncErrorKind::Serialization:
      return "Serialization";
    case SyncErrorKind::DataCorruption:
      return "DataCorruption";
    case SyncErrorKind::BlobNotFound:
      return "BlobNotFound";
    case SyncErrorKind::Io:
      return "Io";
    case SyncErrorKind::Database:
      return "Database";
    case SyncErrorKind::QuotaExceeded:
      return "QuotaExceeded";
  }
  return "unknown";
}

std::string_view sync_error_prefix(SyncErrorKind kind) noexcept {
  switch (kind) {
    case SyncErrorKind::Crypto:
      return "crypto error";
    case SyncErrorKind::Key:
      return "key error";
    case SyncErrorKind::Network:
      return "network error";
    case SyncErrorKind::Auth:
      return "authentication failed";
    case SyncErrorKind::Server:
      return "server error";
    case SyncErrorKind::Serialization:
      return "serialization error";
    case SyncErrorKind::DataCorruption:
      return "data corruption";
    case SyncErrorKind::BlobNotFound:
      return "blob not found";
    case SyncErrorKind::Io:
      return "io error";
    case SyncErrorKind::Database:
      return "database error";
    case SyncErrorKind::QuotaExceeded:
      return "quota exceeded";
  }
  return "error";
}

std::string SyncError::to_string() const {
  auto text = fmt::format("{}: {}", sync_error_prefix(kind), message);
  return context.empty() ? text : fmt::format("{}: {}", context, text);
}

}  // namespace vistrel::sync
