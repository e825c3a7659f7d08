/* An X program that holds a selection and hands its text over in a way the
 * injection tests and benchmarks choose, as a large or misbehaving owner would:
 *
 *   koru-selection-owner SELECTION MODE BYTES
 *
 * SELECTION is PRIMARY or CLIPBOARD. Asked for UTF8_STRING (or TEXT), it answers by
 * MODE:
 *   whole    BYTES of text in the property itself, however large
 *   incr     the INCR protocol: it declares BYTES, then sends pieces of 64 KiB, each
 *            after the requestor has deleted the one before, and the empty piece that
 *            ends the text once BYTES have gone
 *   endless  INCR declaring BYTES, then pieces of 64 KiB for ever: never the end
 *   drip     INCR declaring BYTES, then one piece of 16 bytes every 50 ms for ever
 * Any other target but TARGETS is refused. The text is ASCII ("0123456789abcdef"
 * over and over). It writes "owned<TAB>" once it holds the selection, "request<TAB>"
 * for each text request and "lost<TAB>" when another program takes the selection
 * over. The line "own" on its input makes it take the selection again ("owned"); it
 * ends at the end of its input. */
#define _GNU_SOURCE /* memmem */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#define PIECE (64 * 1024)
#define DRIP 16
#define MAX_TRANSFERS 64

enum mode { WHOLE, INCR_FINITE, ENDLESS, DRIP_MODE };

struct transfer {
    Window window;
    Atom property;
    unsigned long sent;
    int waiting; /* the requestor has deleted the last piece: the next may go */
};

static struct transfer transfers[MAX_TRANSFERS];
static char pattern[PIECE];
/* The text in requests as large as the server takes, for "whole": the server copies
 * the whole property on each append. */
static char *block;
static unsigned long block_size;

static void say(const char *kind) {
    printf("%s\t\n", kind);
    fflush(stdout);
}

/* A requestor that has gone away leaves errors behind (BadWindow): they change nothing. */
static int ignore_errors(Display *d, XErrorEvent *e) {
    (void)d;
    (void)e;
    return 0;
}

static void send_piece(Display *d, struct transfer *t, enum mode mode, unsigned long total, Atom utf8) {
    unsigned long n = PIECE;
    if (mode == DRIP_MODE) n = DRIP;
    if (mode == INCR_FINITE) n = total - t->sent < PIECE ? total - t->sent : PIECE;
    XChangeProperty(d, t->window, t->property, utf8, 8, PropModeReplace, (unsigned char *)pattern, (int)n);
    t->sent += n;
    t->waiting = 0;
    if (n == 0) t->window = None; /* the empty piece ends the transfer */
}

static void answer(Display *d, const XSelectionRequestEvent *req, enum mode mode, unsigned long total,
                   Atom utf8, Atom text, Atom targets, Atom incr) {
    const Atom property = req->property != None ? req->property : req->target;
    int ok = 0;
    if (req->target == targets) {
        Atom offered[2] = {targets, utf8};
        XChangeProperty(d, req->requestor, property, XA_ATOM, 32, PropModeReplace, (unsigned char *)offered, 2);
        ok = 1;
    } else if (req->target == utf8 || req->target == text) {
        say("request");
        if (mode == WHOLE) {
            /* In requests as large as the server takes: the server copies the whole
             * property on each append. */
            XChangeProperty(d, req->requestor, property, utf8, 8, PropModeReplace, (unsigned char *)"", 0);
            for (unsigned long sent = 0; sent < total; sent += block_size) {
                const unsigned long n = total - sent < block_size ? total - sent : block_size;
                XChangeProperty(d, req->requestor, property, utf8, 8, PropModeAppend, (unsigned char *)block, (int)n);
            }
        } else {
            for (int i = 0; i < MAX_TRANSFERS; ++i) {
                if (transfers[i].window != None) continue;
                transfers[i].window = req->requestor;
                transfers[i].property = property;
                transfers[i].sent = 0;
                transfers[i].waiting = 0;
                break;
            }
            XSelectInput(d, req->requestor, PropertyChangeMask | StructureNotifyMask);
            const long declared = (long)total;
            XChangeProperty(d, req->requestor, property, incr, 32, PropModeReplace, (unsigned char *)&declared, 1);
        }
        ok = 1;
    }
    XEvent notify;
    memset(&notify, 0, sizeof notify);
    notify.xselection.type = SelectionNotify;
    notify.xselection.requestor = req->requestor;
    notify.xselection.selection = req->selection;
    notify.xselection.target = req->target;
    notify.xselection.property = ok ? property : None;
    notify.xselection.time = req->time;
    XSendEvent(d, req->requestor, False, NoEventMask, &notify);
    XFlush(d);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PRIMARY|CLIPBOARD whole|incr|endless|drip BYTES\n", argv[0]);
        return 2;
    }
    enum mode mode;
    if (strcmp(argv[2], "whole") == 0) mode = WHOLE;
    else if (strcmp(argv[2], "incr") == 0) mode = INCR_FINITE;
    else if (strcmp(argv[2], "endless") == 0) mode = ENDLESS;
    else if (strcmp(argv[2], "drip") == 0) mode = DRIP_MODE;
    else return 2;
    const unsigned long total = strtoul(argv[3], NULL, 10);
    for (int i = 0; i < PIECE; ++i) pattern[i] = "0123456789abcdef"[i % 16];

    Display *d = XOpenDisplay(NULL);
    if (!d) return 1;
    XSetErrorHandler(ignore_errors);
    if (mode == WHOLE) {
        const long most = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
        block_size = (unsigned long)most * 4 - 4096;
        block = malloc(block_size);
        if (!block) return 1;
        for (unsigned long i = 0; i < block_size; i += PIECE) {
            memcpy(block + i, pattern, block_size - i < PIECE ? block_size - i : PIECE);
        }
    }
    const Atom selection = XInternAtom(d, argv[1], False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom text = XInternAtom(d, "TEXT", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, selection, w, CurrentTime);
    if (XGetSelectionOwner(d, selection) != w) return 1;
    say("owned");

    struct timeval next_drip;
    gettimeofday(&next_drip, NULL);
    for (;;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionRequest) {
                answer(d, &ev.xselectionrequest, mode, total, utf8, text, targets, incr);
            } else if (ev.type == DestroyNotify) {
                for (int i = 0; i < MAX_TRANSFERS; ++i) {
                    if (transfers[i].window == ev.xdestroywindow.window) transfers[i].window = None;
                }
            } else if (ev.type == SelectionClear) {
                say("lost");
            } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
                for (int i = 0; i < MAX_TRANSFERS; ++i) {
                    struct transfer *t = &transfers[i];
                    if (t->window != ev.xproperty.window || t->property != ev.xproperty.atom) continue;
                    t->waiting = 1;
                    if (mode != DRIP_MODE) send_piece(d, t, mode, total, utf8);
                }
                XFlush(d);
            }
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(0, &fds);
        FD_SET(ConnectionNumber(d), &fds);
        struct timeval wait = {0, 50 * 1000};
        if (select(ConnectionNumber(d) + 1, &fds, NULL, NULL, &wait) < 0) continue;
        if (FD_ISSET(0, &fds)) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) break;
            /* One "own" per read: whoever sends it waits for "owned" before the next. */
            if (memmem(buf, (size_t)n, "own", 3)) {
                XSetSelectionOwner(d, selection, w, CurrentTime);
                if (XGetSelectionOwner(d, selection) == w) say("owned");
            }
        }
        if (mode == DRIP_MODE) {
            struct timeval now;
            gettimeofday(&now, NULL);
            if (timercmp(&now, &next_drip, >=)) {
                for (int i = 0; i < MAX_TRANSFERS; ++i) {
                    if (transfers[i].window != None && transfers[i].waiting) send_piece(d, &transfers[i], mode, total, utf8);
                }
                XFlush(d);
                struct timeval step = {0, 50 * 1000};
                timeradd(&now, &step, &next_drip);
            }
        }
    }
    XCloseDisplay(d);
    return 0;
}
