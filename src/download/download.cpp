/*
 * Streams an HTTP(S) reply into a ".part" file beside the destination, hashing it with SHA-256 as
 * it arrives, and renames it into place only after the transfer, the close and any expected-digest
 * check succeed; fetch_text instead collects a small reply in memory. download_with_progress
 * claims the destination in a process-wide set, run_transfer sets up libcurl through
 * configure_transfer, and libcurl hands each piece of body to Transfer::on_chunk, which opens the
 * partial file on the first piece, writes it, feeds BackgroundSha256 and emits progress. The
 * hasher must be finished before the digest is read.
 */
#include "download/download.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "util/hex_text.h"
#include "util/http_status.h"
#include "platform/files.h"
#include "util/os_error.h"
#include "util/recent_events.h"

namespace koru {
namespace fs = std::filesystem;
namespace {

// Destinations being fetched right now; two downloads must not share one partial file.
class ActiveDownloads {
public:
    // False when the key is already held, so a second download of the same place is refused even
    // if its path is spelled differently.
    bool claim(const fs::path& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        return paths_.insert(key(p)).second;
    }
    // Must follow each successful claim, or that destination stays blocked for the rest of the
    // process.
    void release(const fs::path& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.erase(key(p));
    }

private:
    // Absolute and lexically normalised, so "models/../models/x.bin" and "models/x.bin" from one
    // working folder give one key; links are not resolved. If absolute() fails, the path as given
    // is normalised instead.
    static std::string key(const fs::path& p) {
        std::error_code ec;
        auto abs = fs::absolute(p, ec);
        return (ec ? p : abs).lexically_normal().string();
    }
    std::mutex mutex_;
    std::set<std::string> paths_;
};

// One registry for the whole process, built on first use; a function-local static is initialised
// once even under concurrent first calls.
ActiveDownloads& active_downloads() {
    static ActiveDownloads instance;
    return instance;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Shared by the callback's own cap and libcurl's announced-length cap, so both read the same.
std::string too_large_text(std::uint64_t max_bytes) {
    return "ダウンロードが大きすぎます（上限 " + std::to_string(max_bytes) + " バイト）";
}

// The transport rules every transfer shares: schemes, redirects, stall and time-out,
// and the size cap on an announced length.
void configure_transfer(CURL* c, const std::string& url, const DownloadOptions& options, char* errbuf) {
    // call_once keeps two first transfers on different threads from racing into the global init.
    static std::once_flag curl_init;
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "KORU");
    // Redirects are followed, but only into the schemes of redirect_protocols (https by default).
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
    // Transfers run on pool threads, so libcurl must not use signals for its time-outs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Below 1 byte/s for stall_seconds, libcurl gives up with a time-out error.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
    // 0 leaves libcurl's own default of no overall limit.
    if (options.timeout_seconds > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_seconds);
    // This only acts on an announced Content-Length; a reply without one is capped in on_chunk or
    // TextTransfer.
    if (options.max_bytes > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
}

// Bytes that libcurl hands over per write callback at most. The default (16 KiB) costs
// many more reads and callbacks than the network and disk need; a local transfer then
// runs at a fraction of the disk's pace.
constexpr long kReceiveBufferBytes = 512L * 1024;

// SHA-256 of the body on a thread of its own, so that hashing (slow on a processor
// without SHA instructions) runs beside the transfer instead of between its reads. The
// body is copied into a few fixed blocks that go round between the two threads, so the
// memory stays the same whatever the file size; when the hashing falls behind, feed()
// waits for a block to come back. Without a thread it hashes on the caller's thread.
class BackgroundSha256 {
public:
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    static constexpr std::size_t kBlocks = 4;

    // If a block cannot be allocated or the thread cannot start, it falls back to inline mode, and
    // feed() then hashes on the caller's thread.
    explicit BackgroundSha256(EVP_MD_CTX* ctx) : ctx_(ctx) {
        try {
            for (std::size_t i = 0; i < kBlocks; ++i) free_.emplace_back(kBlockBytes);
            current_ = take_free();
            worker_ = std::thread([this] { run(); });
        } catch (const std::exception&) {  // no memory or no thread: hash as the bytes come
            free_.clear();
            current_.clear();
            inline_ = true;
        }
    }
    ~BackgroundSha256() { stop(); }
    BackgroundSha256(const BackgroundSha256&) = delete;
    BackgroundSha256& operator=(const BackgroundSha256&) = delete;

    // Fills the current block and hands it over each time it is full. Example: with fill_ at 200
    // KiB and 512 KiB fed, 56 KiB completes one block, 256 KiB a second, and 200 KiB stays in a
    // third.
    void feed(const char* data, std::size_t n) {
        if (inline_) {
            EVP_DigestUpdate(ctx_, data, n);
            return;
        }
        while (n > 0) {
            const std::size_t room = kBlockBytes - fill_;
            const std::size_t part = n < room ? n : room;
            std::memcpy(current_.data() + fill_, data, part);
            fill_ += part;
            data += part;
            n -= part;
            if (fill_ == kBlockBytes) hand_over();
        }
    }

    // Hashes what is left and waits for the thread; the context then holds the whole body.
    void finish() {
        // Must run before EVP_DigestFinal_ex; the last partly filled block goes over with its true
        // size.
        if (inline_) return;
        if (fill_ > 0) hand_over();
        stop();
    }

private:
    // size is how many bytes of the vector are body; only the last block can be partly filled.
    struct Block {
        std::vector<char> bytes;
        std::size_t size;
    };

    // The caller must make sure free_ is not empty: the constructor runs before the thread exists,
    // and hand_over has waited for a block.
    std::vector<char> take_free() {
        std::vector<char> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }

    // Queues the full block, wakes the worker, then blocks until the worker returns a block; this
    // is where feed() waits when hashing falls behind.
    void hand_over() {
        std::unique_lock<std::mutex> lock(mutex_);
        full_.push_back(Block{std::move(current_), fill_});
        fill_ = 0;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !free_.empty(); });
        current_ = take_free();
    }

    // Blocks are taken from the front of the deque, so the digest sees the body in order; hashing
    // runs unlocked so the feeder can queue meanwhile.
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !full_.empty() || stopping_; });
            // The wait also ends while full_ is non-empty, so remaining blocks are drained before
            // the thread exits.
            if (full_.empty()) return;  // stopping, and everything handed over is hashed
            Block block = std::move(full_.front());
            full_.pop_front();
            lock.unlock();
            EVP_DigestUpdate(ctx_, block.bytes.data(), block.size);
            lock.lock();
            free_.push_back(std::move(block.bytes));
            changed_.notify_all();
        }
    }

    // The joinable check makes it a no-op in inline mode and on the second call (finish, then the
    // destructor).
    void stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    EVP_MD_CTX* ctx_;
    bool inline_ = false;
    std::vector<char> current_;  // the block being filled, owned by the feeding thread
    // Bytes used in current_, from 0 to kBlockBytes.
    std::size_t fill_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    // free_, full_ and stopping_ are shared with the worker and only touched under mutex_.
    std::vector<std::vector<char>> free_;
    std::deque<Block> full_;
    bool stopping_ = false;
    std::thread worker_;
};

// The state of one transfer, shared with libcurl's write callback.
struct Transfer {
    AppHandle* app;
    CURL* curl;
    fs::path partial;
    DownloadProgress progress;
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
    // Declared after digest, so it is destroyed first and its thread has stopped before the
    // context it hashes into is freed.
    std::unique_ptr<BackgroundSha256> hasher;
    std::unique_ptr<platform::PrivateFile> file;
    // Starts at 255, a value download_percent reaches only when received exceeds 2.55 times total,
    // so the first chunk is reported.
    std::uint8_t last_percent = 255;
    std::uint64_t max_bytes = 0;
    bool report_progress = true;
    bool opened = false;
    // Set when the callback refused a body for its status; lets run_transfer tell a refused reply
    // from a broken connection.
    bool status_rejected = false;
    std::optional<std::string> failure;  // set by the callback when it stops the transfer

    // The code of the last reply, after any redirects.
    bool status_ok() const {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return code >= 200 && code <= 299;
    }

    // Creates the partial file once the reply's head has arrived.
    Status open_partial() {
        opened = true;
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        progress.total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
        std::error_code ec;
        if (!partial.parent_path().empty()) {
            fs::create_directories(partial.parent_path(), ec);
            if (ec) return Err("保存先を作れません: " + os_error_text(ec));
        }
        auto f = platform::PrivateFile::open_for_writing(partial);
        if (!f) return Err("ファイルを作れません: " + f.error());
        file = std::move(*f);
        return {};
    }

    // Returning anything but n makes libcurl abort the transfer; failure then holds the reason
    // run_transfer reports.
    std::size_t on_chunk(const char* data, std::size_t n) {
        if (!opened) {
            if (!status_ok()) {
                status_rejected = true;
                return 0;
            }
            if (auto st = open_partial(); !st) {
                failure = st.error();
                return 0;
            }
        }
        // Checked before writing, so nothing of the offending chunk reaches disk. Example: cap
        // 100, received 90, chunk 20: 110 > 100, refused.
        if (max_bytes != 0 && progress.received + n > max_bytes) {
            failure = too_large_text(max_bytes);
            return 0;
        }
        if (auto st = file->write(std::string_view(data, n)); !st) {
            failure = "書き込み失敗: " + st.error();
            return 0;
        }
        // Hashed only after a successful write, so the digest covers what the file holds.
        hasher->feed(data, n);
        progress.received += n;
        const std::uint8_t percent = download_percent(progress.received, progress.total);
        if (report_progress && percent != last_percent) {
            last_percent = percent;
            progress.percent = percent;
            (void)app->emit("download-progress", download_progress_json(progress));
        }
        return n;
    }

    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<Transfer*>(self)->on_chunk(data, size * count);
    }
};

// The error buffer is more specific than the generic code text; it is empty when libcurl wrote
// nothing.
std::string curl_text(CURLcode code, const char* errbuf) {
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
}

Status run_transfer(AppHandle& app, const std::string& url, const fs::path& destination, std::string_view kind,
                    std::string_view label, const std::optional<std::string>& expected_sha256,
                    const DownloadOptions& options) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Err("HTTPクライアントを作れません: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));

    // Declared after curl, so it is destroyed first and the hasher thread stops while the handle
    // still exists.
    Transfer t;
    t.max_bytes = options.max_bytes;
    t.report_progress = options.report_progress;
    t.app = &app;
    t.curl = curl.get();
    t.partial = partial_path_for(destination);
    t.progress.kind = std::string(kind);
    t.progress.label = std::string(label);
    t.digest.reset(EVP_MD_CTX_new());
    if (!t.digest || EVP_DigestInit_ex(t.digest.get(), EVP_sha256(), nullptr) != 1)
        return Err("HTTPクライアントを作れません: SHA-256 を初期化できません");
    t.hasher = std::make_unique<BackgroundSha256>(t.digest.get());

    // Must outlive curl_easy_perform; zeroed so curl_text can tell whether libcurl wrote into it.
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    configure_transfer(c, url, options, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

    const CURLcode result = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);

    // Callback reasons come first, because an abort by the callback also ends perform with a write
    // error.
    if (t.failure) return Err(*t.failure);
    if (result == CURLE_FILESIZE_EXCEEDED) return Err(too_large_text(options.max_bytes));
    // No body byte arrived. Example: refused connection, code 0, gives "接続できません"; a 404, with or
    // without body, gives the status message; an empty 200 still opens an empty partial file.
    if (!t.opened) {
        if (result != CURLE_OK && !t.status_rejected && !(code >= 200 && code <= 299))
            return Err("接続できません: " + curl_text(result, errbuf));
        if (!(code >= 200 && code <= 299)) return Err("ダウンロードに失敗しました（" + status_with_reason(code) + "）");
        if (auto st = t.open_partial(); !st) return st;
    }
    if (result != CURLE_OK) return Err("受信中にエラー: " + curl_text(result, errbuf));
    // The file is closed before hashing and renaming, so a write error at close fails the
    // download.
    if (auto st = t.file->close(); !st) return Err("書き込み失敗: " + st.error());

    t.hasher->finish();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_DigestFinal_ex(t.digest.get(), md, &md_len);
    const std::string digest = hex_lower(md, md_len);
    // The digest is recorded whether or not one was expected.
    push_recent_event("download: " + std::string(label) + " sha256=" + digest);
    // A mismatch removes the partial file and leaves any existing destination untouched.
    if (expected_sha256 && !equal_ignoring_case(digest, *expected_sha256)) {
        std::error_code ec;
        fs::remove(t.partial, ec);
        return Err("ダウンロードしたファイルの SHA-256 が期待値と一致しません（期待 " + *expected_sha256 + "、実際 " +
                   digest + "）");
    }
    std::error_code ec;
    // Only a verified, closed file replaces the destination; if the rename fails the partial file
    // stays.
    fs::rename(t.partial, destination, ec);
    if (ec) return Err("保存に失敗: " + os_error_text(ec));
    return {};
}

// Collects a small reply in memory, stopping at the size cap.
struct TextTransfer {
    std::string body;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    // Example: cap 1000, 900 held, 200 more arrive: 1100 > 1000, so too_large is set and the
    // transfer aborts.
    static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<TextTransfer*>(self);
        const std::size_t n = size * count;
        if (t->max_bytes != 0 && t->body.size() + n > t->max_bytes) {
            t->too_large = true;
            return 0;
        }
        t->body.append(data, n);
        return n;
    }
};

}  // namespace

// The same transport rules as a download, but no claim, partial file, hashing or progress.
Result<std::string> fetch_text(const std::string& url, const DownloadOptions& options) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Err("HTTPクライアントを作れません: " + std::string(curl_easy_strerror(CURLE_FAILED_INIT)));
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    configure_transfer(c, url, options, errbuf);
    TextTransfer t;
    t.max_bytes = options.max_bytes;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TextTransfer::write_callback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode result = curl_easy_perform(c);
    // Checked before result, since the callback's own refusal surfaces as a write error.
    if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) return Err(too_large_text(options.max_bytes));
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK) return Err("接続できません: " + curl_text(result, errbuf));
    if (!(code >= 200 && code <= 299)) return Err("ダウンロードに失敗しました（" + status_with_reason(code) + "）");
    return std::move(t.body);
}

std::string download_progress_json(const DownloadProgress& p) {
    // ordered_json keeps the keys in insertion order; the replace handler substitutes invalid
    // UTF-8 in kind or label instead of throwing.
    nlohmann::ordered_json j;
    j["kind"] = p.kind;
    j["label"] = p.label;
    j["received"] = p.received;
    j["total"] = p.total;
    j["percent"] = p.percent;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Truncates the percentage. Example: 3 of 7 bytes gives 42.857..., so 42; a body longer than
// announced can exceed 100 and is clamped at 255.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    double p = static_cast<double>(received) / static_cast<double>(total) * 100.0;
    if (!(p >= 0.0)) p = 0.0;
    if (p > 255.0) p = 255.0;
    return static_cast<std::uint8_t>(p);
}

// Example: "models/ggml-base.bin" gives "models/ggml-base.part"; a name without extension gets
// ".part" appended.
fs::path partial_path_for(const fs::path& destination) {
    fs::path p = destination;
    p.replace_extension(".part");
    return p;
}

Status download_with_progress(AppHandle& app, const std::string& url, const fs::path& destination,
                              std::string_view kind, std::string_view label,
                              std::optional<std::string> expected_sha256, const DownloadOptions& options) {
    if (!active_downloads().claim(destination))
        return Err("同じファイルを別のダウンロードが取得中です: " + destination.filename().string());
    // Release runs after run_transfer returns, whatever status it gives.
    Status st = run_transfer(app, url, destination, kind, label, expected_sha256, options);
    active_downloads().release(destination);
    return st;
}

}  // namespace koru
