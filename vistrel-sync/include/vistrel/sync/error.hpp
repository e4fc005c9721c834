#pragma once
// The error of the sync client, manager and chunk code: one kind per cause, each with a text.
// The display is a fixed prefix and the text ("server error: missing blob_id").
#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::sync {

enum class SyncErrorKind : std::uint8_t {
  Crypto,          // "crypto error: {}"
  Key,             // "key error: {}"
  Network,         // "network error: {}"
  Auth,            // "authentication failed: {}"
  Server,          // "server error: {}"
  Serialization,   // "serialization error: {}"
  DataCorruption,  // "data corruption: {}"
  BlobNotFound,    // "blob not found: {}"
  Io,              // "io error: {}"
  Database,        // "database error: {}"
  QuotaExceeded,   // "quota exceeded: {}" (the service's QUOTA_EXCEEDED code)
};

std::string_view kind_name(SyncErrorKind kind) noexcept;
// The display prefix of a kind, without the colon ("server error").
std::string_view sync_error_prefix(SyncErrorKind kind) noexcept;

struct SyncError {
  SyncErrorKind kind = SyncErrorKind::Server;
  std::string message;
  std::string context;  // what the caller was doing; the sync code itself leaves it empty

  static SyncError make(SyncErrorKind kind, std::string message) { return {kind, std::move(message), {}}; }

  // "<prefix>: <message>", after "<context>: " when there is a context.
  std::string to_string() const;
};

static_assert(runtime::ComponentError<SyncError>);

}  // namespace vistrel::sync
