// Work that may still run while the process exits. The interpreter's daemon
// threads can be inside a verification, without the interpreter lock, when
// the main thread calls exit(), and a daemon thread ended by the interpreter
// runs its thread-end teardown while exit handlers run: nothing either reads
// may be torn down then. Process-wide state is therefore allocated once and
// never freed, OpenSSL keeps its state to the end, and exit waits for the
// work it counts.
#pragma once


namespace quillmar::process_exit {

// Initialises OpenSSL without its exit-time cleanup. Only the first
// initialisation in the process decides that; where another library came
// first, its cleanup is made to wait for the counted work instead.
void prepare_openssl();

// Counts one piece of work that reads process-wide state, unless the process
// has begun to exit; then the work is refused and must not start. The
// thread's end is taken care of from here on (see thread_memo).
class Work {
 public:
  Work();
  ~Work() { end(); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  bool admitted() const { return counted_; }
  void end();

 private:
  bool counted_ = false;
};

// Refuses all work from now on; the calling thread is the one that exits.
void refuse_new_work();
// Calls release(slot) when the thread ends, as counted work. A thread that
// ends once the process has begun to exit releases nothing and waits for the
// process to end instead: freeing would call into OpenSSL, whose state an
// exit handler may be freeing, and so would OpenSSL's own thread teardown.
void at_thread_end(void (*release)(void*), void* slot);

// The calling thread's memo of type T, made on first use and freed at the
// thread's end as at_thread_end says.
template <typename T>
T& thread_memo() {
  thread_local T* memo = nullptr;
  if (memo == nullptr) {
    memo = new T();
    at_thread_end(
        [](void* slot) {
          T*& m = *static_cast<T**>(slot);
          delete m;
          m = nullptr;
        },
        &memo);
  }
  return *memo;
}

}  // namespace quillmar::process_exit
