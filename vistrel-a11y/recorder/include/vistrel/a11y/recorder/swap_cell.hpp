#pragma once
// A holder of a shared value whose readers never wait for a writer.
//
// libstdc++ 12's atomic<shared_ptr> takes a lock bit on every load, so a reader can spin behind
// a writer. Here readers publish the node they are about to copy in a per-thread hazard slot;
// writers swap the node and free retired ones only when no slot names them. A load is a few
// atomic operations and retries only while a store lands between its two reads.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace vistrel::a11y::recorder {

namespace detail {
// This thread's hazard slot (taken on first use, given back at thread exit); nullptr when
// every slot is in use, in which case the caller reads under the writer lock instead.
std::atomic<const void*>* hazard_slot();
// Whether any thread's slot currently names `p`.
bool hazard_protected(const void* p);
}  // namespace detail

template <class T>
class SwapCell {
 public:
  using Value = std::shared_ptr<const T>;

  explicit SwapCell(Value initial = nullptr) : current_(new Node{std::move(initial)}) {}
  SwapCell(const SwapCell&) = delete;
  SwapCell& operator=(const SwapCell&) = delete;
  ~SwapCell() {
    delete current_.load();
    for (Node* n : retired_) delete n;
  }

  Value load() const {
    auto* slot = detail::hazard_slot();
    if (!slot) {
      std::lock_guard lk(write_mutex_);
      return current_.load()->value;
    }
    Node* p = current_.load(std::memory_order_acquire);
    for (;;) {
      slot->store(p, std::memory_order_seq_cst);
      Node* q = current_.load(std::memory_order_seq_cst);
      if (q == p) break;
      p = q;
    }
    Value v = p->value;
    slot->store(nullptr, std::memory_order_release);
    return v;
  }

  void store(Value v) {
    auto* fresh = new Node{std::move(v)};
    std::lock_guard lk(write_mutex_);
    Node* old = current_.exchange(fresh, std::memory_order_seq_cst);
    retired_.push_back(old);
    std::erase_if(retired_, [](Node* n) {
      if (detail::hazard_protected(n)) return false;
      delete n;
      return true;
    });
  }

 private:
  struct Node {
    Value value;
  };
  std::atomic<Node*> current_;
  mutable std::mutex write_mutex_;
  std::vector<Node*> retired_;
};

}  // namespace vistrel::a11y::recorder
