// The sealed API key of "settings.json" being opened after start-up. Opening it may wait
// for the keyring (a few seconds when the keyring does not answer), so start-up reads
// the settings with the key left empty, lets everything that needs no key run at once
// (the hotkey, the recorder, most commands), and opens the key on its loader thread:
// the plain key then goes into the shared settings and the opening is ready.
//
// What needs the key waits for it: the commands that read or write it are held until
// the opening is ready (commands.cpp), a take with formatting on waits before it
// formats, and a learned rule waits before it saves the whole record, key included.
//
// One opening per process, made by start-up before the settings are read; open() is
// called once, from the loader thread. The other members are safe from any thread;
// wait() and key_for() block, so never call them on the main thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/data_protection.h"
#include "util/guarded.h"

namespace koru {

class StoredKeyOpening {
public:
    // The plain key goes into `settings`.
    explicit StoredKeyOpening(std::shared_ptr<Guarded<Settings>> settings);

    StoredKeyOpening(const StoredKeyOpening&) = delete;
    StoredKeyOpening& operator=(const StoredKeyOpening&) = delete;

    // Opens `sealed` (the file's "enc:v1:" text; empty when nothing is sealed) with
    // `protection` on the calling thread, puts the plain key into the settings, and
    // becomes ready. A key that cannot be opened stays empty, with the line that
    // load_settings writes for it (and, when only the keyring's absence kept it shut,
    // its stored text as the settings' unopened key). Then runs what when_ready() was
    // given, in order.
    void open(const std::string& sealed, DataProtection& protection);

    // True once open() has finished.
    bool ready() const;

    // Blocks until ready.
    void wait() const;

    // For a copy of the AI settings made while the key was still being opened: the
    // settings' key once the opening is ready (blocks until then), but only while the
    // settings still name the copy's provider and base address; empty otherwise, so a
    // key saved later for another service never goes to the copy's.
    std::string key_for(const AiSettings& copy) const;

    // Runs `then` once ready: at once on the calling thread when it is ready already,
    // otherwise on the thread that opens the key, right after the key is in place.
    // `then` must not block; post to the main loop from it.
    void when_ready(std::function<void()> then);

private:
    std::shared_ptr<Guarded<Settings>> settings_;
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool ready_ = false;
    std::vector<std::function<void()>> waiting_;
};

}  // namespace koru
