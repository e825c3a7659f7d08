#include "config/stored_key_opening.h"

#include <utility>

#include "config/settings_file.h"
#include "util/log.h"

namespace koru {

StoredKeyOpening::StoredKeyOpening(std::shared_ptr<Guarded<Settings>> settings) : settings_(std::move(settings)) {}

void StoredKeyOpening::open(const std::string& sealed, DataProtection& protection) {
    if (!sealed.empty()) {
        OpenedKey opened = open_sealed_key(sealed, protection);
        auto guard = settings_->lock();
        if (guard.poisoned()) {
            log_error("secret", "設定ロック失敗のため、保存されたキーを設定に戻せません");
        } else if (guard->ai.api_key.empty()) {
            // Nothing writes a key while this opening runs (whatever would is held until
            // it is ready); a key that came some other way is kept all the same.
            guard->ai.api_key = std::move(opened.plain);
            guard->ai.unopened_key = std::move(opened.unopened);
        }
    }
    // Ready only once everything that waited has run, so what comes later cannot
    // overtake it (a held command and one that arrives meanwhile keep their order).
    std::unique_lock<std::mutex> lock(mutex_);
    while (!waiting_.empty()) {
        std::vector<std::function<void()>> waiting;
        waiting.swap(waiting_);
        lock.unlock();
        for (auto& then : waiting) then();
        lock.lock();
    }
    ready_ = true;
    lock.unlock();
    opened_.notify_all();
}

bool StoredKeyOpening::ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

void StoredKeyOpening::wait() const {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return ready_; });
}

std::string StoredKeyOpening::key_for(const AiSettings& copy) const {
    wait();
    auto guard = settings_->lock();
    if (guard.poisoned()) return {};
    if (guard->ai.provider != copy.provider || guard->ai.base_url != copy.base_url) return {};
    return guard->ai.api_key;
}

void StoredKeyOpening::when_ready(std::function<void()> then) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ready_) {
            waiting_.push_back(std::move(then));
            return;
        }
    }
    then();
}

}  // namespace koru
