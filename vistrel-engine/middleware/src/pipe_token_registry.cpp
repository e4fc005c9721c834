#include "vistrel/engine/middleware/pipe_token_registry.hpp"

#include <mutex>
#include <random>

#include <openssl/rand.h>

#include "vistrel/core/siphash.hpp"

namespace vistrel::engine {

namespace {
std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
    std::random_device rd;
    v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  return v;
}
}  // namespace

std::size_t detail::TokenHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(core::siphash13({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}, k0, k1));
}

PipeTokenRegistry::PipeTokenRegistry() {
  hash_.k0 = random_u64();
  hash_.k1 = random_u64();
  for (auto& s : shards_) s.map = decltype(s.map)(16, hash_, detail::TokenEqual{});
}

PipeTokenRegistry::Shard& PipeTokenRegistry::shard_for(std::string_view token) {
  // The low bits pick the bucket inside a shard; the high ones pick the shard.
  return shards_[(hash_(token) >> 60) & (kShards - 1)];
}
const PipeTokenRegistry::Shard& PipeTokenRegistry::shard_for(std::string_view token) const {
  return shards_[(hash_(token) >> 60) & (kShards - 1)];
}

boost::asio::awaitable<void> PipeTokenRegistry::register_token(std::string token, pipes::PipePermissions permissions) {
  auto handle = std::make_shared<const pipes::PipePermissions>(std::move(permissions));
  auto& shard = shard_for(token);
  std::shared_ptr<const pipes::PipePermissions> old;  // released after the lock
  {
    std::unique_lock lk(shard.mutex);
    auto it = shard.map.find(std::string_view(token));
    if (it != shard.map.end()) {
      old = std::exchange(it->second, std::move(handle));
    } else {
      shard.map.emplace(std::move(token), std::move(handle));
    }
  }
  co_return;
}

boost::asio::awaitable<void> PipeTokenRegistry::remove(std::string token) {
  auto& shard = shard_for(token);
  std::shared_ptr<const pipes::PipePermissions> old;
  {
    std::unique_lock lk(shard.mutex);
    auto it = shard.map.find(std::string_view(token));
    if (it != shard.map.end()) {
      old = std::move(it->second);
      shard.map.erase(it);
    }
  }
  co_return;
}

boost::asio::awaitable<void> PipeTokenRegistry::release(std::string token) { co_await remove(std::move(token)); }

std::shared_ptr<const pipes::PipePermissions> PipeTokenRegistry::lookup(std::string_view token) const {
  const auto& shard = shard_for(token);
  std::shared_lock lk(shard.mutex);
  auto it = shard.map.find(token);
  return it == shard.map.end() ? nullptr : it->second;
}

std::size_t PipeTokenRegistry::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lk(s.mutex);
    n += s.map.size();
  }
  return n;
}

}  // namespace vistrel::engine
