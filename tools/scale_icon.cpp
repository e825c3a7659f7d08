// Build tool: makes the launcher icon of one size from the product logo (a PNG),
// for the hicolor icon theme that the install rules fill. Run by the build (a CMake
// custom command), never by the program itself.
//
// Usage: koru_scale_icon LOGO.png SIZE OUTPUT.png
// The logo is scaled to SIZE by SIZE pixels, keeping its transparency.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: koru_scale_icon LOGO.png SIZE OUTPUT.png\n");
        return 2;
    }
    char* end = nullptr;
    const long size = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || size < 16 || size > 1024) {
        std::fprintf(stderr, "koru_scale_icon: size must be a number from 16 to 1024, not '%s'\n", argv[2]);
        return 2;
    }
    GError* error = nullptr;
    GdkPixbuf* logo = gdk_pixbuf_new_from_file(argv[1], &error);
    if (logo == nullptr) {
        std::fprintf(stderr, "koru_scale_icon: cannot read %s: %s\n", argv[1], error->message);
        g_error_free(error);
        return 1;
    }
    GdkPixbuf* icon = gdk_pixbuf_scale_simple(logo, static_cast<int>(size), static_cast<int>(size), GDK_INTERP_HYPER);
    g_object_unref(logo);
    if (icon == nullptr) {
        std::fprintf(stderr, "koru_scale_icon: cannot scale %s to %ld pixels\n", argv[1], size);
        return 1;
    }
    // Written beside the output first, so a failed run never leaves half a file behind.
    const std::string partial = std::string(argv[3]) + ".part";
    const bool saved = gdk_pixbuf_save(icon, partial.c_str(), "png", &error, nullptr);
    g_object_unref(icon);
    if (!saved) {
        std::fprintf(stderr, "koru_scale_icon: cannot write %s: %s\n", partial.c_str(), error->message);
        g_error_free(error);
        std::remove(partial.c_str());
        return 1;
    }
    if (std::rename(partial.c_str(), argv[3]) != 0) {
        std::perror("koru_scale_icon: rename");
        std::remove(partial.c_str());
        return 1;
    }
    return 0;
}
