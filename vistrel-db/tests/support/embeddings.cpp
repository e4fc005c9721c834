#include "embeddings.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "vistrel/db/speakers.hpp"
#include "vistrel/db/sqlite.hpp"

namespace vistrel::db::test {

namespace {

Connection& memory_conn() {
  thread_local Connection conn = [] {
    auto c = Connection::open(":memory:");
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }();
  return conn;
}

std::vector<double> unit(std::vector<double> v) {
  double n = 0;
  for (double x : v) n += x * x;
  n = std::sqrt(n);
  for (double& x : v) x /= n;
  return v;
}

std::vector<float> mix(const std::vector<double>& u, const std::vector<double>& w, double c, double s) {
  std::vector<float> out(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) out[i] = static_cast<float>(c * u[i] + s * w[i]);
  return out;
}

}  // namespace

std::vector<float> random_embedding(std::uint32_t seed, std::size_t dims) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist;
  std::vector<double> v(dims);
  for (double& x : v) x = dist(gen);
  v = unit(std::move(v));
  return std::vector<float>(v.begin(), v.end());
}

double sqlite_cosine_distance(std::span<const float> a, std::span<const float> b) {
  auto d = query_one<double>(memory_conn(), "SELECT vec_distance_cosine(vec_f32(?1), vec_f32(?2))", embedding_blob(a),
                             embedding_blob(b));
  if (!d) throw std::runtime_error(d.error().to_string());
  return *d;
}

namespace {

// The two vectors around the boundary: (first, second) = (the least distance sqlite-vec yields
// that is not below `distance`, the greatest one below it).
std::pair<std::vector<float>, std::vector<float>> around(std::span<const float> from, double distance,
                                                         std::uint32_t seed) {
  // u: the direction of `from`; w: a unit direction orthogonal to it.
  const std::vector<double> u = unit(std::vector<double>(from.begin(), from.end()));
  std::vector<float> r = random_embedding(seed ^ 0x9e3779b9u, from.size());
  std::vector<double> w(r.begin(), r.end());
  double dot = 0;
  for (std::size_t i = 0; i < u.size(); ++i) dot += w[i] * u[i];
  for (std::size_t i = 0; i < u.size(); ++i) w[i] -= dot * u[i];
  w = unit(std::move(w));

  const double s = std::sqrt(1.0 - (1.0 - distance) * (1.0 - distance));
  // The distance falls as the share of u grows.
  double lo = (1.0 - distance) - 1e-4;  // at or above `distance`
  double hi = (1.0 - distance) + 1e-4;  // below it
  if (sqlite_cosine_distance(from, mix(u, w, lo, s)) < distance ||
      sqlite_cosine_distance(from, mix(u, w, hi, s)) >= distance) {
    throw std::runtime_error("no embedding at cosine distance " + std::to_string(distance));
  }
  for (int i = 0; i < 80; ++i) {
    const double mid = (lo + hi) / 2;
    if (sqlite_cosine_distance(from, mix(u, w, mid, s)) >= distance) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return {mix(u, w, lo, s), mix(u, w, hi, s)};
}

}  // namespace

std::vector<float> embedding_at_distance(std::span<const float> from, double distance, std::uint32_t seed) {
  return around(from, distance, seed).first;
}

std::vector<float> embedding_below_distance(std::span<const float> from, double distance, std::uint32_t seed) {
  return around(from, distance, seed).second;
}

}  // namespace vistrel::db::test
