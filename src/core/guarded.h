// Guarded<T>: a value that can be reached only while its own mutex is held.
//
// lock() returns a guard that both holds the mutex and is the only way to the value. Locks are not
// recursive: a thread that holds one guard must not lock the same Guarded again.
#pragma once

#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Neither copyable nor movable. `g.lock()->f()` holds the lock for the whole call;
  // `*g.lock()` is refused, so a reference cannot silently outlive the lock.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    T& operator*() const& { return *value_; }
    T& operator*() const&& = delete;
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace qv
