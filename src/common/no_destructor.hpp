// The holder of every process-wide object a call can read: built in place on
// first use and never destroyed, because calls may still be running while the
// process's exit handlers run. Its own destructor is trivial, so a static of
// this type has no exit-time destructor (clang's -Wexit-time-destructors
// keeps every other kind out).
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace quillmar {

template <typename T>
class NoDestructor {
 public:
  // The arguments of one of T's constructors; a braced list is written as a
  // T: `NoDestructor<std::vector<int>> v{std::vector<int>{1, 2}}`.
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

// A thread_local whose destructor is meant to run at its own thread's end (no
// other thread reads it), declared between these two lines so that clang's
// exit-time destructor check lets it through.
#if defined(__clang__)
#define QM_THREAD_END_DESTRUCTOR_BEGIN \
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"")
#define QM_THREAD_END_DESTRUCTOR_END _Pragma("clang diagnostic pop")
#else
#define QM_THREAD_END_DESTRUCTOR_BEGIN
#define QM_THREAD_END_DESTRUCTOR_END
#endif

}  // namespace quillmar
