// TestWindow: a top-level window holding one multi-line EDIT control, made the
// foreground window with the keyboard focus in the EDIT, served by a thread of its own
// (so keys and pastes reach it while the test thread waits or sleeps). For tests of
// the key simulator, the clipboard paste and the foreground program.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace koru::testing {

class TestWindow {
public:
    TestWindow() {
        std::promise<void> ready;
        auto made = ready.get_future();
        thread_ = std::thread([this, &ready] { serve(ready); });
        made.wait();
    }

    ~TestWindow() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND window() const { return window_; }
    HWND edit() const { return edit_; }

    // True once the window is the foreground window (waits at most `limit`).
    bool wait_until_foreground(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return wait_for([this] { return GetForegroundWindow() == window_; }, limit);
    }

    // The EDIT's text (asked from its own thread through WM_GETTEXT).
    std::wstring text() const {
        const int length = GetWindowTextLengthW(edit_);
        std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
        const int got = GetWindowTextW(edit_, text.data(), length + 1);
        text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
        return text;
    }

    // True once the EDIT holds `expected` (waits at most `limit`).
    bool wait_for_text(const std::wstring& expected, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return wait_for([&] { return text() == expected; }, limit);
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
        return DefWindowProcW(window, message, w, l);
    }

    void serve(std::promise<void>& ready) {
        static const wchar_t* kClass = L"KoruTestWindow";
        WNDCLASSW wc{};
        wc.lpfnWndProc = &window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        RegisterClassW(&wc);  // fails harmlessly when an earlier window registered it
        window_ = CreateWindowExW(0, kClass, L"koru test", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 400, 300,
                                  nullptr, nullptr, wc.hInstance, nullptr);
        edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN, 0, 0, 380,
                                260, window_, nullptr, wc.hInstance, nullptr);
        ShowWindow(window_, SW_SHOW);
        SetForegroundWindow(window_);
        SetFocus(edit_);
        thread_id_ = GetCurrentThreadId();
        ready.set_value();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Hiding the foreground window the usual way (ShowWindow, or DestroyWindow on a
        // visible window) makes Wine wait 2 s for a window manager that the test display
        // does not run; a window that merely loses its visible style goes at once.
        SetWindowLongPtrW(window_, GWL_STYLE, GetWindowLongPtrW(window_, GWL_STYLE) & ~LONG_PTR(WS_VISIBLE));
        DestroyWindow(window_);
    }

    std::thread thread_;
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
    DWORD thread_id_ = 0;
};

}  // namespace koru::testing
