// Guarded<T>: a value behind a mutex that remembers when a holder failed.
// A guard released while an exception unwinds through its holder marks the value
// poisoned; every later lock() still gives access but reports the poisoned state,
// so callers can take the "poisoned lock" paths the way the product defines them
// (skip the step, end the worker, or end the process). Any thread may use it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace koru {

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guarded& owner)
            : owner_(&owner), lock_(owner.mutex_),
              was_poisoned_(owner.poisoned_.load(std::memory_order_relaxed)),
              exceptions_at_entry_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
                owner_->poisoned_.store(true, std::memory_order_relaxed);
            }
        }

        // True when an earlier holder failed while holding the lock.
        bool poisoned() const { return was_poisoned_; }
        explicit operator bool() const { return !was_poisoned_; }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        T& get() { return owner_->value_; }

        // Release early; the guard must not be used afterwards.
        void unlock() { lock_.unlock(); }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        bool was_poisoned_;
        int exceptions_at_entry_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Guard lock() { return Guard(*this); }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

    // Marks the value as if a holder had failed; for tests of the poisoned paths.
    void poison() { poisoned_.store(true, std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace koru
