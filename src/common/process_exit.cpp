#include "common/process_exit.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "common/no_destructor.hpp"

namespace quillmar::process_exit {
namespace {

// Plain atomics: they have no destructor, so they outlive every exit handler.
std::atomic<int> g_work{0};
std::atomic<bool> g_refusing{false};
std::atomic<std::thread::id> g_exiting_thread{};

// Counting before looking at the flag, and setting the flag before looking at
// the count, means that either the work sees the refusal or the wait sees it.
bool admit() {
  g_work.fetch_add(1, std::memory_order_seq_cst);
  if (!g_refusing.load(std::memory_order_seq_cst)) return true;
  g_work.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void release() { g_work.fetch_sub(1, std::memory_order_seq_cst); }

void wait_for_work() {
  while (g_work.load(std::memory_order_seq_cst) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

[[noreturn]] void wait_for_process_end() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Runs first inside OpenSSL's cleanup, before it frees anything. Returning
// early would free state under a running call, and every call ends by itself
// (its requests have their own time limits), so this waits without a bound.
void before_openssl_cleanup() {
  refuse_new_work();
  wait_for_work();
}

// The end of a thread that did counted work: its memos, then OpenSSL's
// per-thread state, so that OpenSSL's own teardown has nothing left to do.
class ThreadEnd {
 public:
  void add(void (*release)(void*), void* slot) { releases_.emplace_back(release, slot); }

  ~ThreadEnd() {
    const bool counted = admit();
    // The exiting thread's own thread-end runs before the exit handlers: the
    // thread that finalised the interpreter, or the process's first thread.
    if (!counted && g_exiting_thread.load() != std::this_thread::get_id() && ::gettid() != ::getpid())
      wait_for_process_end();
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) it->first(it->second);
    OPENSSL_thread_stop();
    if (counted) release();
  }

 private:
  std::vector<std::pair<void (*)(void*), void*>> releases_;
};

ThreadEnd& thread_end() {
  QM_THREAD_END_DESTRUCTOR_BEGIN
  thread_local ThreadEnd end;
  QM_THREAD_END_DESTRUCTOR_END
  return end;
}

}  // namespace

void prepare_openssl() {
  static const bool prepared = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return OPENSSL_atexit(before_openssl_cleanup) == 1;
  }();
  (void)prepared;
}

Work::Work() {
  (void)thread_end();
  counted_ = admit();
}

void Work::end() {
  if (!counted_) return;
  counted_ = false;
  release();
}

void refuse_new_work() {
  std::thread::id none;
  (void)g_exiting_thread.compare_exchange_strong(none, std::this_thread::get_id());
  g_refusing.store(true, std::memory_order_seq_cst);
}

void at_thread_end(void (*release_fn)(void*), void* slot) { thread_end().add(release_fn, slot); }

}  // namespace quillmar::process_exit
