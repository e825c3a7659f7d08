#include "state/take_store.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

namespace koru {
namespace {

// Blocks kept for later takes beyond the spares (12 MiB at most, and only once takes
// that long were made): with them takes of up to about a minute at 48 kHz come and go
// without memory being freed and made again between them, which costs the other
// threads of the process (the capture thread among them) the kernel's page-table work.
constexpr std::size_t kStashedBlocksMax = 192;

// Blocks of finished takes, kept for the next spares. Never touched by the capture
// thread.
class BlockStash {
public:
    // A kept block, or a new one written once so that its pages are resident; null
    // when memory is short.
    TakeBlock* get() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (head_ != nullptr) {
                TakeBlock* block = head_;
                head_ = block->next;
                --count_;
                block->next = nullptr;
                return block;
            }
        }
        return new (std::nothrow) TakeBlock{};  // value-initialised: every page written
    }

    // Keeps the chain's blocks up to the limit and frees the rest, outside the lock.
    void put(TakeBlock* chain) {
        TakeBlock* surplus = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (chain != nullptr) {
                TakeBlock* next = chain->next;
                if (count_ < kStashedBlocksMax) {
                    chain->next = head_;
                    head_ = chain;
                    ++count_;
                } else {
                    chain->next = surplus;
                    surplus = chain;
                }
                chain = next;
            }
        }
        while (surplus != nullptr) delete std::exchange(surplus, surplus->next);
    }

private:
    std::mutex mutex_;
    TakeBlock* head_ = nullptr;
    std::size_t count_ = 0;
};

BlockStash& stash() {
    static BlockStash* kept = new BlockStash;  // never destroyed: takes may end during exit
    return *kept;
}

}  // namespace

// ---- TakeSamples ----

TakeSamples::TakeSamples(std::span<const float> samples) {
    TakeBlock* tail = nullptr;
    std::size_t at = 0;
    while (at < samples.size()) {
        TakeBlock* block = stash().get();
        if (block == nullptr) throw std::bad_alloc();
        const std::size_t n = std::min(kTakeBlockSamples, samples.size() - at);
        std::copy_n(samples.data() + at, n, block->samples.data());
        if (tail == nullptr) head_ = block;
        else tail->next = block;
        tail = block;
        at += n;
        size_ = at;
    }
}

TakeSamples::TakeSamples(TakeSamples&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)), size_(std::exchange(other.size_, 0)) {}

TakeSamples& TakeSamples::operator=(TakeSamples&& other) noexcept {
    if (this != &other) {
        release();
        head_ = std::exchange(other.head_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

TakeSamples::~TakeSamples() { release(); }

void TakeSamples::release() {
    if (head_ != nullptr) stash().put(std::exchange(head_, nullptr));
    size_ = 0;
}

std::vector<const float*> TakeSamples::block_starts() const {
    std::vector<const float*> starts;
    starts.reserve((size_ + kTakeBlockSamples - 1) / kTakeBlockSamples);
    for (const TakeBlock* b = head_; b != nullptr && starts.size() * kTakeBlockSamples < size_; b = b->next)
        starts.push_back(b->samples.data());
    return starts;
}

namespace {
std::vector<float> chain_samples(const TakeBlock* head, std::size_t size_) {
    std::vector<float> out;
    out.reserve(size_);
    for (const TakeBlock* b = head; b != nullptr && out.size() < size_; b = b->next) {
        const std::size_t n = std::min(kTakeBlockSamples, size_ - out.size());
        out.insert(out.end(), b->samples.data(), b->samples.data() + n);
    }
    return out;
}
}  // namespace

std::vector<float> TakeSamples::to_vector() const { return chain_samples(head_, size_); }

std::vector<float> TakeStore::copy_held() const { return chain_samples(head_, size_); }

// ---- TakeStore ----

TakeStore::~TakeStore() {
    clear();
    std::size_t read = spare_read_.load();
    const std::size_t write = spare_write_.load();
    TakeBlock* chain = nullptr;
    for (; read != write; read = (read + 1) % spares_.size()) {
        spares_[read]->next = chain;
        chain = spares_[read];
    }
    stash().put(chain);
}

bool TakeStore::link_spare() {
    const std::size_t read = spare_read_.load(std::memory_order_relaxed);
    if (read == spare_write_.load(std::memory_order_acquire)) return false;
    TakeBlock* block = spares_[read];
    spare_read_.store((read + 1) % spares_.size(), std::memory_order_release);
    block->next = nullptr;
    if (tail_ == nullptr) head_ = block;
    else tail_->next = block;
    tail_ = block;
    fill_ = 0;
    return true;
}

void TakeStore::wait_for_writer() const {
    const std::uint32_t seen = writing_.load(std::memory_order_seq_cst);
    if ((seen & 1U) == 0) return;
    while (writing_.load(std::memory_order_acquire) == seen) std::this_thread::yield();
}

TakeSamples TakeStore::take() {
    TakeSamples taken(head_, size_);
    head_ = nullptr;
    tail_ = nullptr;
    fill_ = kTakeBlockSamples;
    size_ = 0;
    return taken;
}

void TakeStore::replenish() {
    std::lock_guard<std::mutex> lock(producer_);
    std::size_t write = spare_write_.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t next = (write + 1) % spares_.size();
        if (next == spare_read_.load(std::memory_order_acquire)) return;  // full
        TakeBlock* block = stash().get();
        if (block == nullptr) return;  // memory is short: the take keeps what is ready
        spares_[write] = block;
        spare_write_.store(next, std::memory_order_release);
        write = next;
    }
}

}  // namespace koru
