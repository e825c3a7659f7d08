# The packaging tests start the packaged program on the test display and look at its
# windows through Xlib, as the shell's tests do.
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
target_link_libraries(koru_${name}_tests PRIVATE PkgConfig::XEXT PkgConfig::GTKWEB)
