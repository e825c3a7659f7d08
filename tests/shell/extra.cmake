# The shell's tests start the program itself and look at its windows through Xlib.
add_dependencies(koru_${name}_tests koru)
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
target_link_libraries(koru_${name}_tests PRIVATE PkgConfig::XEXT PkgConfig::GTKWEB)
target_compile_definitions(koru_${name}_tests PRIVATE KORU_PROGRAM="$<TARGET_FILE:koru>")
target_sources(koru_${name}_tests PRIVATE ${d}/lsan_suppressions.cpp)
# The assets test compares the embedded table with the folder it was made from (the
# table follows the shell on the link line).
target_link_libraries(koru_${name}_tests PRIVATE koru_shell koru_ui_assets)
target_compile_definitions(koru_${name}_tests PRIVATE KORU_UI_DIST="${KORU_UI_DIST}")
