// The shell's tests start GTK and WebKit inside the test process; those libraries keep
// process-wide caches (fonts, type system, JavaScript engine) that are never freed
// before exit. The leak checker of the sanitizer build is told to look past them, so
// it still reports what our own code leaks.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n"
           "leak:libjavascriptcoregtk\n"
           "leak:libwebkit2gtk\n"
           "leak:libgtk-3\n"
           "leak:libgdk-3\n"
           "leak:libpango\n"
           "leak:libcairo\n"
           "leak:libharfbuzz\n"
           "leak:libfreetype\n"
           "leak:libX11\n"
           "leak:libatk\n"
           "leak:libatspi\n";
}

// Those libraries are built without frame pointers: only the slow unwinder sees far
// enough up an allocation's stack to tell their leaks from ours.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
