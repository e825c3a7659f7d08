#include "platform/linux/x11_clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.h"
#include "util/unicode.h"

namespace koru::platform {
namespace {

const char* kNoDisplay = "Unknown error while interacting with the clipboard: cannot open the X display";
const char* kCannotPlace =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";
const char* kNoText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
const char* kNoAnswer = "the program holding the clipboard did not hand over its text in time";
const char* kTooLarge = "the text of the program holding the clipboard is larger than a read takes";

constexpr std::size_t kIncrChunk = 64 * 1024;
// A requestor that stops fetching pieces of a long text is given up after this.
constexpr auto kIncrAbandoned = std::chrono::seconds(10);

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

struct Atoms {
    xcb_atom_t clipboard = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t text_plain_utf8 = XCB_ATOM_NONE;
    xcb_atom_t text = XCB_ATOM_NONE;
    xcb_atom_t targets = XCB_ATOM_NONE;
    xcb_atom_t incr = XCB_ATOM_NONE;
    xcb_atom_t transfer = XCB_ATOM_NONE;  // our own property for receiving a selection
    xcb_atom_t stop = XCB_ATOM_NONE;      // client message that ends the serving thread
};

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool intern_all(xcb_connection_t* c, Atoms& a) {
    a.clipboard = intern(c, "CLIPBOARD");
    a.utf8_string = intern(c, "UTF8_STRING");
    a.text_plain_utf8 = intern(c, "text/plain;charset=utf-8");
    a.text = intern(c, "TEXT");
    a.targets = intern(c, "TARGETS");
    a.incr = intern(c, "INCR");
    a.transfer = intern(c, "KORU_CLIPBOARD_TRANSFER");
    a.stop = intern(c, "KORU_CLIPBOARD_STOP");
    return a.clipboard && a.utf8_string && a.text_plain_utf8 && a.text && a.targets && a.incr &&
           a.transfer && a.stop;
}

xcb_screen_t* screen_of(xcb_connection_t* c, int number) {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
    return it.rem ? it.data : nullptr;
}

// An unmapped window that owns selections or receives them; it reports its own
// property changes (for the pieces of a long text).
xcb_window_t create_helper_window(xcb_connection_t* c, xcb_screen_t* screen) {
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask_values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask_values);
    return w;
}

xcb_window_t selection_owner(xcb_connection_t* c, xcb_atom_t selection) {
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), &std::free);
    return reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
}

// ISO Latin-1, the encoding of the STRING type; characters beyond it become "?".
std::string utf8_to_latin1(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const std::string valid = utf8_lossy(utf8);
    for (std::size_t pos = 0; pos < valid.size();) {
        const char32_t c = next_scalar(valid, pos);
        out += c <= 0xff ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char b : latin1) append_utf8(out, b);
    return out;
}

// Waits for the next event that `want` accepts, setting others aside; null once
// `deadline` has passed or the connection broke.
template <class Want>
xcb_generic_event_t* wait_for_event(xcb_connection_t* c, std::chrono::steady_clock::time_point deadline,
                                    Want want) {
    for (;;) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if (want(ev)) return ev;
            std::free(ev);
        }
        if (xcb_connection_has_error(c)) return nullptr;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(left.count()));
    }
}

}  // namespace

// Shared between the callers and the serving thread.
struct X11Clipboard::State {
    struct Transfer {  // a long text handed over in pieces
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        bool finished = false;
        std::chrono::steady_clock::time_point last_activity;
    };

    std::mutex mutex;  // guards everything below; the serving thread blocks outside it
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = XCB_WINDOW_NONE;
    Atoms atoms;
    // What we serve as each selection; null for one that is not ours.
    std::shared_ptr<const std::string> clipboard_text;
    std::shared_ptr<const std::string> primary_text;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;  // serving thread only

    // Connects and starts the serving thread when it is not running.
    bool ensure_started(const std::shared_ptr<State>& self);
    void serve(xcb_connection_t* c);
    void answer_request(xcb_connection_t* c, const xcb_selection_request_event_t& req);
    void continue_transfer(xcb_connection_t* c, const xcb_property_notify_event_t& ev);
    void forget_if_not_owner(xcb_connection_t* c, xcb_atom_t selection);
    // The text served as `selection` (CLIPBOARD or PRIMARY); null for any other.
    std::shared_ptr<const std::string>* text_of(xcb_atom_t selection);
    // Takes `selection` over, serving `text`; false when the server did not make us
    // its owner.
    bool own(xcb_atom_t selection, std::shared_ptr<const std::string> text);
};

std::shared_ptr<const std::string>* X11Clipboard::State::text_of(xcb_atom_t selection) {
    if (selection == atoms.clipboard) return &clipboard_text;
    if (selection == XCB_ATOM_PRIMARY) return &primary_text;
    return nullptr;
}

bool X11Clipboard::State::own(xcb_atom_t selection, std::shared_ptr<const std::string> text) {
    *text_of(selection) = std::move(text);
    xcb_set_selection_owner(conn, window, selection, XCB_CURRENT_TIME);
    return selection_owner(conn, selection) == window;
}

bool X11Clipboard::State::ensure_started(const std::shared_ptr<State>& self) {
    if (conn) return true;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    xcb_screen_t* screen = xcb_connection_has_error(c) ? nullptr : screen_of(c, screen_number);
    Atoms a;
    if (!screen || !intern_all(c, a)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t w = create_helper_window(c, screen);
    xcb_flush(c);
    conn = c;
    window = w;
    atoms = a;
    // A plain thread rather than the core's spawn helper: the backend stays free of
    // calls back into the core's thread utilities.
    try {
        std::thread([self, c] {
            set_current_thread_name("koru-clipboard");
            self->serve(c);
        }).detach();
    } catch (const std::system_error&) {
        conn = nullptr;
        window = XCB_WINDOW_NONE;
        xcb_disconnect(c);
        return false;
    }
    return true;
}

void X11Clipboard::State::serve(xcb_connection_t* c) {
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
        const uint8_t type = ev->response_type & 0x7f;
        bool stop = false;
        if (type == XCB_SELECTION_REQUEST) {
            answer_request(c, *reinterpret_cast<xcb_selection_request_event_t*>(ev));
        } else if (type == XCB_SELECTION_CLEAR) {
            forget_if_not_owner(c, reinterpret_cast<xcb_selection_clear_event_t*>(ev)->selection);
        } else if (type == XCB_PROPERTY_NOTIFY) {
            continue_transfer(c, *reinterpret_cast<xcb_property_notify_event_t*>(ev));
        } else if (type == XCB_CLIENT_MESSAGE) {
            auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
            std::lock_guard<std::mutex> lock(mutex);
            stop = cm->type == atoms.stop;
        }
        // Type 0 is an X error, for example from writing to a requestor window that
        // has closed meanwhile; there is nothing to do about it.
        std::free(ev);
        if (stop) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (conn == c) {
            conn = nullptr;
            window = XCB_WINDOW_NONE;
            clipboard_text.reset();
            primary_text.reset();
        }
    }
    xcb_disconnect(c);
}

void X11Clipboard::State::answer_request(xcb_connection_t* c, const xcb_selection_request_event_t& req) {
    std::shared_ptr<const std::string> served;
    Atoms a;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto* text = text_of(req.selection)) served = *text;
        a = atoms;
    }
    // Very old clients leave the property out; the target names it then.
    const xcb_atom_t property = req.property != xcb_atom_t{XCB_ATOM_NONE} ? req.property : req.target;
    bool answered = false;

    if (served) {
        if (req.target == a.targets) {
            const xcb_atom_t offered[] = {a.targets, a.utf8_string, a.text_plain_utf8, a.text, XCB_ATOM_STRING};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32,
                                sizeof offered / sizeof offered[0], offered);
            answered = true;
        } else if (req.target == a.utf8_string || req.target == a.text_plain_utf8 ||
                   req.target == a.text || req.target == XCB_ATOM_STRING) {
            std::shared_ptr<const std::string> data = served;
            xcb_atom_t type = req.target == a.text ? a.utf8_string : req.target;
            if (req.target == XCB_ATOM_STRING) data = std::make_shared<const std::string>(utf8_to_latin1(*served));
            if (data->size() <= kClipboardIncrThreshold) {
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                                    static_cast<uint32_t>(data->size()), data->data());
            } else {
                const uint32_t watch[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
                xcb_change_window_attributes(c, req.requestor, XCB_CW_EVENT_MASK, watch);
                const uint32_t size = static_cast<uint32_t>(data->size());
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, req.requestor, property, a.incr, 32, 1, &size);
                transfers[{req.requestor, property}] =
                    Transfer{type, data, 0, false, std::chrono::steady_clock::now()};
            }
            answered = true;
        }
    }

    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req.time;
    notify.requestor = req.requestor;
    notify.selection = req.selection;
    notify.target = req.target;
    notify.property = answered ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
}

void X11Clipboard::State::continue_transfer(xcb_connection_t* c, const xcb_property_notify_event_t& ev) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = transfers.begin(); it != transfers.end();) {
        it = now - it->second.last_activity > kIncrAbandoned ? transfers.erase(it) : std::next(it);
    }
    if (ev.state != XCB_PROPERTY_DELETE) return;
    auto it = transfers.find({ev.window, ev.atom});
    if (it == transfers.end()) return;
    Transfer& t = it->second;
    // The requestor deleted the last piece: send the next one, or the empty piece
    // that marks the end.
    const std::size_t n = std::min(kIncrChunk, t.data->size() - t.offset);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, ev.window, ev.atom, t.type, 8, static_cast<uint32_t>(n),
                        t.data->data() + t.offset);
    t.offset += n;
    t.last_activity = now;
    if (n == 0) {
        transfers.erase(it);
        // Stop following that window's properties once nothing more goes to it.
        bool more = false;
        for (const auto& [key, other] : transfers) more = more || key.first == ev.window;
        if (!more) {
            const uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
            xcb_change_window_attributes(c, ev.window, XCB_CW_EVENT_MASK, none);
        }
    }
    xcb_flush(c);
}

void X11Clipboard::State::forget_if_not_owner(xcb_connection_t* c, xcb_atom_t selection) {
    std::lock_guard<std::mutex> lock(mutex);
    // The notice may come after we took the selection back: it is ours again then.
    auto* text = text_of(selection);
    if (text && selection_owner(c, selection) != window) text->reset();
}

X11Clipboard::X11Clipboard() : state_(std::make_shared<State>()) {}

X11Clipboard::~X11Clipboard() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->conn) return;
    xcb_client_message_event_t stop{};
    stop.response_type = XCB_CLIENT_MESSAGE;
    stop.format = 32;
    stop.window = state_->window;
    stop.type = state_->atoms.stop;
    xcb_send_event(state_->conn, 0, state_->window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&stop));
    xcb_flush(state_->conn);
}

Status X11Clipboard::set_text(std::string_view text) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ensure_started(state_)) return Err(kNoDisplay);
    auto shared = std::make_shared<const std::string>(text);
    const bool clipboard_ours = s.own(s.atoms.clipboard, shared);
    (void)s.own(XCB_ATOM_PRIMARY, shared);
    if (!clipboard_ours) return Err(kCannotPlace);
    return {};
}

Status X11Clipboard::restore_text(std::string_view text) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ensure_started(state_)) return Err(kNoDisplay);
    if (!s.own(s.atoms.clipboard, std::make_shared<const std::string>(text))) return Err(kCannotPlace);
    return {};
}

Status X11Clipboard::restore_primary_text(const std::optional<std::string>& text) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (text) {
        if (!s.ensure_started(state_)) return Err(kNoDisplay);
        if (!s.own(XCB_ATOM_PRIMARY, std::make_shared<const std::string>(*text))) return Err(kCannotPlace);
        return {};
    }
    // Nothing to give back: PRIMARY is let go of, unless another program has made a
    // selection of its own since.
    if (!s.conn) return {};
    if (selection_owner(s.conn, XCB_ATOM_PRIMARY) == s.window) {
        xcb_set_selection_owner(s.conn, XCB_WINDOW_NONE, XCB_ATOM_PRIMARY, XCB_CURRENT_TIME);
        xcb_flush(s.conn);
    }
    s.primary_text.reset();
    return {};
}

Result<std::string> X11Clipboard::read_text() {
    ClipboardRead got = read_selection(false, ClipboardReadLimits{});
    if (got.outcome != ClipboardRead::Outcome::Text) return Err(std::move(got.error));
    return std::move(got.text);
}

std::optional<std::string> X11Clipboard::read_primary_text() {
    ClipboardRead got = read_selection(true, ClipboardReadLimits{});
    if (got.outcome != ClipboardRead::Outcome::Text) return std::nullopt;
    return std::move(got.text);
}

ClipboardRead X11Clipboard::read_text_within(const ClipboardReadLimits& limits) {
    return read_selection(false, limits);
}

ClipboardRead X11Clipboard::read_primary_text_within(const ClipboardReadLimits& limits) {
    return read_selection(true, limits);
}

ClipboardRead X11Clipboard::read_selection(bool primary, const ClipboardReadLimits& limits) {
    using Outcome = ClipboardRead::Outcome;
    const auto deadline = std::chrono::steady_clock::now() + limits.time;
    const auto none = [](Outcome outcome, std::string why) { return ClipboardRead{outcome, {}, std::move(why)}; };
    {
        // Our own text is answered from memory: asking ourselves through the server
        // would only make the serving thread answer us.
        State& s = *state_;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.conn) {
            const xcb_atom_t selection = primary ? xcb_atom_t{XCB_ATOM_PRIMARY} : s.atoms.clipboard;
            const auto& text = *s.text_of(selection);
            if (text && selection_owner(s.conn, selection) == s.window) {
                if (text->size() > limits.max_bytes) return none(Outcome::TooLarge, kTooLarge);
                return {Outcome::Text, *text, {}};
            }
        }
    }

    // The connection, and the window on it that receives the text, end with this read:
    // whatever the owner still sends goes to a window that is gone, never to a later
    // read.
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, &screen_number),
                                                                      &xcb_disconnect);
    xcb_connection_t* c = conn.get();
    xcb_screen_t* screen = xcb_connection_has_error(c) ? nullptr : screen_of(c, screen_number);
    Atoms a;
    if (!screen || !intern_all(c, a)) return none(Outcome::NoText, kNoDisplay);
    const xcb_atom_t selection = primary ? xcb_atom_t{XCB_ATOM_PRIMARY} : a.clipboard;
    if (selection_owner(c, selection) == XCB_WINDOW_NONE) return none(Outcome::NoText, kNoText);
    const xcb_window_t w = create_helper_window(c, screen);
    // Nothing came in time; on a broken connection nothing will.
    const auto no_answer = [&] {
        if (xcb_connection_has_error(c)) return none(Outcome::NoText, kNoDisplay);
        return none(Outcome::TooSlow, kNoAnswer);
    };

    // Asks the owner for one target; true when it put the text on our property,
    // nothing when it did not answer in time.
    auto convert = [&](xcb_atom_t target) -> std::optional<bool> {
        xcb_convert_selection(c, w, selection, target, a.transfer, XCB_CURRENT_TIME);
        xcb_flush(c);
        xcb_generic_event_t* ev = wait_for_event(c, deadline, [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
            return reinterpret_cast<xcb_selection_notify_event_t*>(e)->requestor == w;
        });
        if (!ev) return std::nullopt;
        const bool ok = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property != XCB_ATOM_NONE;
        std::free(ev);
        return ok;
    };

    std::optional<bool> got = convert(a.utf8_string);
    if (!got) return no_answer();
    if (!*got) {
        got = convert(XCB_ATOM_STRING);
        if (!got) return no_answer();
        if (!*got) return none(Outcome::NoText, kNoText);
    }

    // Takes our property's value and deletes it (which asks an owner that sends its
    // text in pieces for the next one), appending it to `out`. The server is asked for
    // no more than `room` bytes and one word: a value that does not fit is left where
    // it is, unread.
    enum class Fetch { Taken, TooLarge, Failed };
    xcb_atom_t type = XCB_ATOM_NONE;
    auto fetch = [&](std::size_t room, std::string& out) -> Fetch {
        const auto words = static_cast<uint32_t>(std::min<std::size_t>(room / 4 + 1, 0x1fffffff));
        auto cookie = xcb_get_property(c, 1, w, a.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, words);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
        if (!reply) return Fetch::Failed;
        const auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
        if (reply->bytes_after > 0 || len > room) return Fetch::TooLarge;
        type = reply->type;
        out.append(static_cast<const char*>(xcb_get_property_value(reply.get())), len);
        return Fetch::Taken;
    };

    {
        // The size of an answer in one piece is known before any of it is taken.
        auto cookie = xcb_get_property(c, 0, w, a.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0, 0);
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
        if (!reply) return none(Outcome::NoText, kNoText);
        if (reply->type != a.incr && reply->bytes_after > limits.max_bytes) return none(Outcome::TooLarge, kTooLarge);
    }
    std::string data;
    switch (fetch(limits.max_bytes, data)) {
        case Fetch::Taken: break;
        case Fetch::TooLarge: return none(Outcome::TooLarge, kTooLarge);
        case Fetch::Failed: return none(Outcome::NoText, kNoText);
    }
    if (type == a.incr) {
        // A long text comes in pieces: each deletion of the property (done by fetch)
        // asks for the next one; an empty piece ends it. The INCR value is at least the
        // text's size.
        uint32_t declared = 0;
        if (data.size() >= sizeof declared) std::memcpy(&declared, data.data(), sizeof declared);
        if (declared > limits.max_bytes) return none(Outcome::TooLarge, kTooLarge);
        data.clear();
        data.reserve(declared);
        for (;;) {
            xcb_generic_event_t* ev = wait_for_event(c, deadline, [&](xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(e);
                return pn->window == w && pn->atom == a.transfer && pn->state == XCB_PROPERTY_NEW_VALUE;
            });
            if (!ev) return no_answer();
            std::free(ev);
            const std::size_t before = data.size();
            switch (fetch(limits.max_bytes - data.size(), data)) {
                case Fetch::Taken: break;
                case Fetch::TooLarge: return none(Outcome::TooLarge, kTooLarge);
                case Fetch::Failed: return none(Outcome::NoText, kNoText);
            }
            if (data.size() == before) break;
        }
    }

    if (type == XCB_ATOM_STRING) {
        data = latin1_to_utf8(data);
        if (data.size() > limits.max_bytes) return none(Outcome::TooLarge, kTooLarge);
    } else if (!is_valid_utf8(data)) {
        return none(Outcome::NoText, "the clipboard text is not valid UTF-8");
    }
    return {Outcome::Text, std::move(data), {}};
}

Clipboard& system_clipboard() {
    // Lives as long as the process: other programs may ask for our text at any time.
    static X11Clipboard* clipboard = new X11Clipboard();
    return *clipboard;
}

}  // namespace koru::platform
