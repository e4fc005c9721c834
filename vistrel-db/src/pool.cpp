#include "vistrel/db/pool.hpp"

#include <vector>

#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::db {

namespace {
using Clock = std::chrono::steady_clock;
}

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    permit_ = std::move(o.permit_);
    detached_ = o.detached_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_), detached_);
  conn_.reset();
  // The slot is freed after the connection is back, so the next waiter finds it idle.
  permit_.release();
  pool_.reset();
  detached_ = false;
}

// ---- ConnectionPool ----

ConnectionPool::ConnectionPool(PoolOptions options)
    : options_(std::move(options)), slots_(options_.max_connections == 0 ? 1 : options_.max_connections) {}

ConnectionPool::~ConnectionPool() {
  std::deque<Idle> idle;
  {
    std::lock_guard lk(mu_);
    idle.swap(idle_);
  }
}

boost::asio::awaitable<DbResult<std::shared_ptr<ConnectionPool>>> ConnectionPool::create(PoolOptions options) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(options)));
  std::size_t want = std::max<std::size_t>(1, std::min(pool->options_.min_connections, pool->options_.max_connections));
  for (std::size_t i = 0; i < want; ++i) {
    auto job = [&pool] { return Connection::open(pool->options_.path, pool->options_.open); };
    VISTREL_CO_TRY(auto c, co_await runtime::spawn_blocking(std::move(job)));
    std::lock_guard lk(pool->mu_);
    pool->idle_.push_back({std::make_unique<Connection>(std::move(c)), Clock::now()});
    ++pool->open_;
  }
  co_return pool;
}

bool ConnectionPool::expired(const Connection& c, Clock::time_point now) const {
  return !c || now - c.opened_at() >= options_.max_lifetime;
}

boost::asio::awaitable<DbResult<PooledConnection>> ConnectionPool::acquire() {
  return acquire_for(options_.acquire_timeout);
}

std::shared_ptr<ConnectionPool> ConnectionPool::create_suspended(PoolOptions options, DbError reason) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(options)));
  pool->suspended_ = std::move(reason);
  pool->suspended_flag_ = true;
  return pool;
}

boost::asio::awaitable<DbResult<PooledConnection>> ConnectionPool::acquire_for(runtime::Duration timeout) {
  if (suspended_flag_.load(std::memory_order_acquire)) {
    std::lock_guard lk(mu_);
    if (suspended_) co_return std::unexpected(*suspended_);
  }
  auto permit = co_await slots_.acquire_for(timeout);
  if (!permit) {
    if (permit.error().kind == runtime::ErrorKind::timed_out) co_return std::unexpected(DbError::pool_timed_out());
    co_return std::unexpected(DbError::pool_closed());
  }
  std::unique_ptr<Connection> conn;
  std::vector<std::unique_ptr<Connection>> stale;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return std::unexpected(DbError::pool_closed());
    if (suspended_) co_return std::unexpected(*suspended_);
    auto now = Clock::now();
    while (!idle_.empty()) {
      auto e = std::move(idle_.back());
      idle_.pop_back();
      bool bad = expired(*e.conn, now) || (open_ > options_.min_connections && now - e.since >= options_.idle_timeout);
      if (bad || (options_.test_before_acquire && !*e.conn)) {
        stale.push_back(std::move(e.conn));
        --open_;
        continue;
      }
      conn = std::move(e.conn);
      break;
    }
    if (!conn) ++open_;  // reserve the slot for the connection opened below
  }
  stale.clear();
  if (!conn) {
    auto job = [this] { return Connection::open(options_.path, options_.open); };
    auto c = co_await runtime::spawn_blocking(std::move(job));
    if (!c) {
      std::lock_guard lk(mu_);
      --open_;
      co_return std::unexpected(std::move(c.error()));
    }
    conn = std::make_unique<Connection>(std::move(*c));
  }
  PooledConnection pc;
  pc.pool_ = shared_from_this();
  pc.conn_ = std::move(conn);
  pc.permit_ = std::move(*permit);
  co_return pc;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> conn, bool detached) {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    if (closed_ || suspended_ || detached || expired(*conn, now)) {
      to_close.push_back(std::move(conn));
      --open_;
    } else {
      idle_.push_back({std::move(conn), now});
      // Idle connections above the minimum go after the idle time-out, oldest first.
      while (open_ > options_.min_connections && !idle_.empty() && now - idle_.front().since >= options_.idle_timeout) {
        to_close.push_back(std::move(idle_.front().conn));
        idle_.pop_front();
        --open_;
      }
    }
  }
}

void ConnectionPool::close() {
  std::deque<Idle> idle;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  slots_.close();
}

void ConnectionPool::close_idle() {
  std::deque<Idle> idle;
  std::lock_guard lk(mu_);
  idle.swap(idle_);
  open_ -= idle.size();
}

void ConnectionPool::suspend(DbError reason) {
  std::deque<Idle> idle;
  std::lock_guard lk(mu_);
  suspended_ = std::move(reason);
  suspended_flag_ = true;
  idle.swap(idle_);
  open_ -= idle.size();
}

void ConnectionPool::resume() {
  std::lock_guard lk(mu_);
  suspended_.reset();
  suspended_flag_ = false;
}

bool ConnectionPool::is_suspended() const {
  std::lock_guard lk(mu_);
  return suspended_.has_value();
}

bool ConnectionPool::is_closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace vistrel::db
