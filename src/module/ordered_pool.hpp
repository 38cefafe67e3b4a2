// Items run on a fixed set of threads and handed back in the order they were
// given. A batch of verifications runs here without the interpreter lock: each
// of its threads is taken up only by verifications, and only the thread that
// takes the results holds the lock, once an item.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar::module {

// Item has `void run() noexcept`, which the pool calls once, on one of its
// threads. Items are made and destroyed only by the pool's owner: a thread of
// the pool never frees one, so an item may hold what only its owner's thread
// may release.
template <typename Item>
class OrderedPool {
 public:
  // Starts `threads` threads (at least one); a thread that cannot be started
  // throws, with those already started stopped.
  explicit OrderedPool(std::size_t threads) {
    const std::size_t count = std::max<std::size_t>(threads, 1);
    threads_.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~OrderedPool() { stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  void submit(std::unique_ptr<Item> item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_.push_back(Slot{std::move(item), false});
    }
    runnable_.notify_one();
  }

  // Items given and not yet taken.
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_.size();
  }

  // Waits at most `wait` for the first item given and not yet taken to have
  // run, and hands it back; null when it has not (or nothing is pending).
  std::unique_ptr<Item> take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!finished_.wait_for(lock, wait, [this] { return slots_.empty() || slots_.front().done; })) return nullptr;
    if (slots_.empty()) return nullptr;
    std::unique_ptr<Item> item = std::move(slots_.front().item);
    slots_.pop_front();
    --started_;
    return item;
  }

  // Lets the items under way finish, runs no more, and ends the threads. The
  // items not taken stay the owner's, with the pool.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    runnable_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  struct Slot {
    std::unique_ptr<Item> item;
    bool done = false;
  };

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      runnable_.wait(lock, [this] { return stopping_ || started_ < slots_.size(); });
      if (stopping_) return;
      // Slots are only added at the back and taken from the front, which keeps a slot's place.
      Slot& slot = slots_[started_++];
      Item* item = slot.item.get();
      lock.unlock();
      item->run();
      lock.lock();
      slot.done = true;
      if (&slot == &slots_.front()) finished_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable runnable_;
  std::condition_variable finished_;
  std::deque<Slot> slots_;
  std::size_t started_ = 0;  // the slots from the front that a thread has taken
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quillmar::module
