#pragma once
// Pipe run tokens ("vl_pipe_...") and the permissions of their runs. Read by every request,
// written by the pipe runner; sharded, each shard behind its own read-write lock, keys hashed
// with SipHash-1-3 under keys drawn when the registry is made.
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/permission_registry.hpp"
#include "vistrel/pipes/permissions.hpp"

namespace vistrel::engine {

namespace detail {
struct TokenHash {
  std::uint64_t k0, k1;
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};
struct TokenEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
}  // namespace detail

class PipeTokenRegistry final : public pipes::PermissionRegistry {
 public:
  PipeTokenRegistry();
  PipeTokenRegistry(const PipeTokenRegistry&) = delete;
  PipeTokenRegistry& operator=(const PipeTokenRegistry&) = delete;

  // Stores the permissions under the token; a second registration replaces the first.
  boost::asio::awaitable<void> register_token(std::string token, pipes::PipePermissions permissions) override;
  // Removes the token's entry; an absent token changes nothing. Requests that already hold the
  // permissions keep them.
  boost::asio::awaitable<void> remove(std::string token);
  // The pipe runner's name for remove().
  boost::asio::awaitable<void> release(std::string token) override;
  // Exact-text lookup; null when the token is not registered.
  std::shared_ptr<const pipes::PipePermissions> lookup(std::string_view token) const;
  std::size_t size() const;

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const pipes::PipePermissions>, detail::TokenHash,
                       detail::TokenEqual>
        map{16, detail::TokenHash{0, 0}, detail::TokenEqual{}};
  };
  static constexpr std::size_t kShards = 16;  // a power of two
  Shard& shard_for(std::string_view token);
  const Shard& shard_for(std::string_view token) const;

  detail::TokenHash hash_{0, 0};
  std::array<Shard, kShards> shards_;
};

}  // namespace vistrel::engine
