#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "module/ordered_pool.hpp"

using quillmar::module::OrderedPool;
using namespace std::chrono_literals;

namespace {

// Sleeps so that later items finish first; records the thread it ran on and that it ran.
struct Item {
  int index = 0;
  std::chrono::milliseconds nap{0};
  std::thread::id ran_on;
  std::atomic<bool>* freed_elsewhere = nullptr;
  std::atomic<bool>* started = nullptr;
  std::thread::id owner = std::this_thread::get_id();
  bool ran = false;
  void run() noexcept {
    if (started) started->store(true);
    std::this_thread::sleep_for(nap);
    ran_on = std::this_thread::get_id();
    ran = true;
  }
  ~Item() {
    if (freed_elsewhere && std::this_thread::get_id() != owner) freed_elsewhere->store(true);
  }
};

std::unique_ptr<Item> item(int index, std::chrono::milliseconds nap, std::atomic<bool>* flag = nullptr) {
  auto it = std::make_unique<Item>();
  it->index = index;
  it->nap = nap;
  it->freed_elsewhere = flag;
  return it;
}

}  // namespace

TEST(OrderedPool, HandsBackInTheOrderGivenWhateverFinishesFirst) {
  std::atomic<bool> freed_elsewhere{false};
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    OrderedPool<Item> pool(4);
    // Earlier items nap longer, so they finish last.
    for (int i = 0; i < 12; ++i) pool.submit(item(i, std::chrono::milliseconds(12 - i) * 3, &freed_elsewhere));
    EXPECT_EQ(pool.pending(), 12u);
    while (order.size() < 12) {
      auto done = pool.take(1000ms);
      ASSERT_NE(done, nullptr);
      EXPECT_TRUE(done->ran);
      order.push_back(done->index);
      threads.push_back(done->ran_on);
    }
    EXPECT_EQ(pool.pending(), 0u);
    EXPECT_EQ(pool.take(1ms), nullptr);  // nothing pending: no wait for what will never come
  }
  for (int i = 0; i < 12; ++i) EXPECT_EQ(order[i], i);
  EXPECT_NE(std::count(threads.begin(), threads.end(), threads.front()), 12);  // spread over threads
  EXPECT_EQ(std::find(threads.begin(), threads.end(), std::this_thread::get_id()), threads.end());
  EXPECT_FALSE(freed_elsewhere.load());  // every item freed by its owner
}

TEST(OrderedPool, AnUnfinishedItemIsNotHandedBackAndStopRunsNoMore) {
  std::atomic<bool> freed_elsewhere{false};
  std::atomic<bool> started{false};
  auto pool = std::make_unique<OrderedPool<Item>>(1);
  auto first_item = item(0, 80ms, &freed_elsewhere);
  first_item->started = &started;
  pool->submit(std::move(first_item));
  for (int i = 1; i < 20; ++i) pool->submit(item(i, 0ms, &freed_elsewhere));
  while (!started.load()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool->take(1ms), nullptr);  // still napping
  pool->stop();                          // lets the first finish, starts none of the rest
  auto first = pool->take(0ms);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->ran);
  EXPECT_EQ(pool->take(0ms), nullptr);
  EXPECT_EQ(pool->pending(), 19u);
  pool->stop();  // again: harmless
  pool.reset();  // the items never run are freed here, by their owner
  EXPECT_FALSE(freed_elsewhere.load());
}

TEST(OrderedPool, ManyItemsOnManyThreads) {
  OrderedPool<Item> pool(8);
  int next = 0;
  auto take_next = [&] {
    auto done = pool.take(5000ms);
    ASSERT_NE(done, nullptr);
    ASSERT_EQ(done->index, next++);
  };
  // Submits and takes interleaved, as the batch's owner does, with a window of items ahead.
  for (int given = 0; given < 2000; ++given) {
    pool.submit(item(given, 0ms));
    if (pool.pending() >= 32) take_next();
  }
  while (next < 2000) take_next();
}
