// TakeStore: where the samples of a take are kept while it is recorded, and
// TakeSamples, a finished take handed to the worker that writes its file.
// A take is a chain of fixed-size blocks. The capture thread is the only writer: it
// fills the last block and, when that is full, links a spare block that another thread
// made and wrote beforehand, so that it never allocates, copies, takes a lock or
// waits, whatever the take's length. Spares are made by replenish() on "koru-audio"
// (and by begin_take on the key listener's thread); blocks of finished takes go back to
// a small stash for the next takes, so their memory is already resident.
// Threads: WritingSection and append only on the capture thread (append inside a
// section); every other member on the key listener's thread, the workers or
// "koru-audio", never on the capture thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace koru {

// 64 KiB of samples: about a third of a second at 48 kHz.
inline constexpr std::size_t kTakeBlockSamples = 16384;
// Spares ready for the capture thread: about 11 s at 48 kHz, far more than it uses
// between two top-ups.
inline constexpr std::size_t kSpareBlocks = 32;

struct TakeBlock {
    std::array<float, kTakeBlockSamples> samples;
    TakeBlock* next = nullptr;
};

// The samples of one finished take in capture order. Move-only; its blocks go back to
// the stash when it is destroyed.
class TakeSamples {
public:
    TakeSamples() = default;
    // A copy of `samples` (for takes that were not captured: tests, benchmarks).
    explicit TakeSamples(std::span<const float> samples);
    TakeSamples(TakeSamples&& other) noexcept;
    TakeSamples& operator=(TakeSamples&& other) noexcept;
    TakeSamples(const TakeSamples&) = delete;
    TakeSamples& operator=(const TakeSamples&) = delete;
    ~TakeSamples();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Each block's first sample, in order; every block but the last is full.
    std::vector<const float*> block_starts() const;
    // All samples in one list (a copy).
    std::vector<float> to_vector() const;

private:
    friend class TakeStore;
    TakeSamples(TakeBlock* head, std::size_t size) : head_(head), size_(size) {}
    void release();

    TakeBlock* head_ = nullptr;
    std::size_t size_ = 0;
};

class TakeStore {
public:
    TakeStore() = default;
    TakeStore(const TakeStore&) = delete;
    TakeStore& operator=(const TakeStore&) = delete;
    ~TakeStore();

    // ---- the capture thread ----

    // Brackets one buffer's work on the capture thread; the flag that says whether the
    // buffer belongs to a take must be read inside it.
    class WritingSection {
    public:
        explicit WritingSection(TakeStore& store) : store_(store) {
            store_.writing_.fetch_add(1, std::memory_order_seq_cst);
        }
        ~WritingSection() { store_.writing_.fetch_add(1, std::memory_order_release); }
        WritingSection(const WritingSection&) = delete;
        WritingSection& operator=(const WritingSection&) = delete;

    private:
        TakeStore& store_;
    };

    // Appends one sample; with no spare block left the sample is dropped and counted.
    void append(float sample) {
        if (fill_ == kTakeBlockSamples && !link_spare()) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        tail_->samples[fill_++] = sample;
        ++size_;
    }

    // ---- every other thread ----

    // Waits until the capture thread is outside its writing section or has started a
    // new one; called after the take's flag was cleared, it returns once no buffer that
    // read the flag as set is still being appended. Short: one buffer's work at most.
    void wait_for_writer() const;

    // Moves the take out, leaving the store empty. Call only after the flag was cleared.
    TakeSamples take();

    // Empties the store (its blocks go to the stash). Call only while the flag is clear.
    void clear() { (void)take(); }

    // Tops the spares up to kSpareBlocks, from the stash first.
    void replenish();

    // Samples dropped because no spare was ready, over the store's life.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // The number of samples held, and a copy of them (not while the capture thread may
    // append).
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::vector<float> copy_held() const;

private:
    bool link_spare();

    // The take: owned by the capture thread while the flag is set, else by the others.
    TakeBlock* head_ = nullptr;
    TakeBlock* tail_ = nullptr;
    std::size_t fill_ = kTakeBlockSamples;  // samples in the tail block; full when there is none
    std::size_t size_ = 0;

    // Odd while the capture thread is inside a writing section.
    std::atomic<std::uint32_t> writing_{0};
    std::atomic<std::uint64_t> dropped_{0};

    // Spares: a ring with one consumer (the capture thread) and one producer at a time
    // (replenish, under producer_).
    std::array<TakeBlock*, kSpareBlocks + 1> spares_{};
    std::atomic<std::size_t> spare_read_{0};
    std::atomic<std::size_t> spare_write_{0};
    std::mutex producer_;
};

}  // namespace koru
