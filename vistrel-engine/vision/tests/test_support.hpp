#pragma once
// Log capture and a virtual-clock runtime for the capture management tests.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::test {

struct LogCapture : log::Sink {
  struct Line {
    log::Level level;
    std::string message;
    std::string fields;
  };
  mutable std::mutex mu;
  std::vector<Line> lines;
  bool enabled(log::Level, std::string_view t) const override { return t.starts_with("vistrel_engine"); }
  void write(log::Level l, std::string_view, std::string_view m) override {
    std::lock_guard lk(mu);
    lines.push_back({l, std::string(m), {}});
  }
  void write_record(const log::Record& r) override {
    std::string f;
    for (const auto& x : r.fields) f += fmt::format(" {}={}", x.name, x.value);
    std::lock_guard lk(mu);
    lines.push_back({r.level, std::string(r.message), f});
  }
  std::size_t count(std::string_view msg) const {
    std::lock_guard lk(mu);
    std::size_t n = 0;
    for (const auto& l : lines) n += l.message == msg;
    return n;
  }
  std::vector<Line> take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

struct VirtualRuntime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::unique_ptr<runtime::Runtime> rt;
  VirtualRuntime() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    o.clock = clock;
    rt = std::move(*runtime::Runtime::create(o));
  }
};

}  // namespace vistrel::test
