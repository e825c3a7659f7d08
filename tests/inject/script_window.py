#!/usr/bin/python3
"""A window that a Python script opens, as desktop programs written in Python
(terminator, for one) do: the process that owns it is the interpreter, and the script
is only named in its command line. Driven by the injection tests.

It uses nothing but libX11 through ctypes, sets _NET_WM_PID as every toolkit does, and
writes one line to standard output for each thing that happens, as "kind<TAB>text":
"focus" when its window gets the keyboard focus, and "key" with the key's name and
the modifiers held ("Insert shift", "v control") for each key pressed. It ends at the
end of its input.
"""
import ctypes
import os
import select
import sys

x = ctypes.CDLL("libX11.so.6")


class XKeyEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("root", ctypes.c_ulong),
        ("subwindow", ctypes.c_ulong),
        ("time", ctypes.c_ulong),
        ("x", ctypes.c_int),
        ("y", ctypes.c_int),
        ("x_root", ctypes.c_int),
        ("y_root", ctypes.c_int),
        ("state", ctypes.c_uint),
        ("keycode", ctypes.c_uint),
        ("same_screen", ctypes.c_int),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xkey", XKeyEvent), ("pad", ctypes.c_long * 24)]


class XWMHints(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_long),
        ("input", ctypes.c_int),
        ("initial_state", ctypes.c_int),
        ("icon_pixmap", ctypes.c_ulong),
        ("icon_window", ctypes.c_ulong),
        ("icon_x", ctypes.c_int),
        ("icon_y", ctypes.c_int),
        ("icon_mask", ctypes.c_ulong),
        ("window_group", ctypes.c_ulong),
    ]


x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [
    ctypes.c_ulong
] * 2
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
x.XSetWMHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWMHints)]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XPending.argtypes = [ctypes.c_void_p]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
x.XConnectionNumber.argtypes = [ctypes.c_void_p]
x.XLookupKeysym.restype = ctypes.c_ulong
x.XLookupKeysym.argtypes = [ctypes.POINTER(XKeyEvent), ctypes.c_int]
x.XKeysymToString.restype = ctypes.c_char_p
x.XKeysymToString.argtypes = [ctypes.c_ulong]

KEY_PRESS, FOCUS_IN = 2, 9
KEY_PRESS_MASK, FOCUS_CHANGE_MASK = 1 << 0, 1 << 21
XA_CARDINAL, PROP_MODE_REPLACE, INPUT_HINT = 6, 0, 1
SHIFT_MASK, CONTROL_MASK = 1 << 0, 1 << 2


def say(kind, text=""):
    sys.stdout.write(f"{kind}\t{text}\n")
    sys.stdout.flush()


display = x.XOpenDisplay(None)
if not display:
    sys.exit("no X display")
window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 320, 120, 0, 0, 0xffffff)
pid = ctypes.c_long(os.getpid())
x.XChangeProperty(display, window, x.XInternAtom(display, b"_NET_WM_PID", 0), XA_CARDINAL, 32,
                  PROP_MODE_REPLACE, ctypes.byref(pid), 1)
x.XStoreName(display, window, b"koru script window")
hints = XWMHints(flags=INPUT_HINT, input=1)
x.XSetWMHints(display, window, ctypes.byref(hints))
x.XSelectInput(display, window, KEY_PRESS_MASK | FOCUS_CHANGE_MASK)
x.XMapRaised(display, window)
x.XFlush(display)

event = XEvent()
while True:
    while x.XPending(display):
        x.XNextEvent(display, ctypes.byref(event))
        if event.type == FOCUS_IN:
            say("focus")
        elif event.type == KEY_PRESS:
            name = x.XKeysymToString(x.XLookupKeysym(ctypes.byref(event.xkey), 0)) or b"?"
            held = [m for m, bit in (("shift", SHIFT_MASK), ("control", CONTROL_MASK)) if event.xkey.state & bit]
            say("key", " ".join([name.decode()] + held))
    ready, _, _ = select.select([sys.stdin, x.XConnectionNumber(display)], [], [])
    if sys.stdin in ready and not sys.stdin.readline():
        break
