// A stored API key that start-up is still opening, for tests of what waits for it: a
// StoredKeyOpening whose open() runs on a thread of its own and is held inside the
// key protection (as a keyring that has not answered yet holds it) until the test lets
// it go. Test thread; the opening thread is joined when the helper goes.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/stored_key_opening.h"
#include "platform/data_protection.h"
#include "util/hex_text.h"

namespace koru::testing {

// Seals by reversing behind a marker; opening waits until release().
class HeldProtection : public DataProtection {
public:
    Result<std::string> protect(std::string_view plain) override { return "H:" + std::string(plain.rbegin(), plain.rend()); }

    Result<std::string> unprotect(std::string_view blob) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++opening_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        if (!blob.starts_with("H:")) return Err("not ours");
        blob.remove_prefix(2);
        return std::string(blob.rbegin(), blob.rend());
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Waits until an opening has begun.
    void wait_for_opening() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return opening_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int opening_ = 0;
    bool released_ = false;
};

class HeldKeyOpening {
public:
    // Starts opening `key`, sealed as settings.json would hold it, into `settings`.
    HeldKeyOpening(std::shared_ptr<Guarded<Settings>> settings, const std::string& key)
        : opening(std::make_shared<StoredKeyOpening>(std::move(settings))) {
        const std::string blob = *protection.protect(key);
        sealed = "enc:v1:" + hex_lower(blob);
        thread_ = std::thread([this] { opening->open(sealed, protection); });
        protection.wait_for_opening();
    }

    ~HeldKeyOpening() {
        protection.release();
        thread_.join();
    }

    HeldKeyOpening(const HeldKeyOpening&) = delete;
    HeldKeyOpening& operator=(const HeldKeyOpening&) = delete;

    // Lets the opening finish and waits until it is ready.
    void release() {
        protection.release();
        opening->wait();
    }

    HeldProtection protection;
    std::shared_ptr<StoredKeyOpening> opening;
    std::string sealed;

private:
    std::thread thread_;
};

}  // namespace koru::testing
