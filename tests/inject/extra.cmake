# The GTK window with a text field that the injection tests type into.
pkg_check_modules(KORU_TEST_GTK3 IMPORTED_TARGET gtk+-3.0)
if(KORU_TEST_GTK3_FOUND)
  add_executable(koru-text-field ${CMAKE_CURRENT_LIST_DIR}/text_field.c)
  target_link_libraries(koru-text-field PRIVATE PkgConfig::KORU_TEST_GTK3)
  add_dependencies(koru_${name}_tests koru-text-field)
  target_compile_definitions(koru_${name}_tests PRIVATE
    KORU_TEXT_FIELD_EXE="$<TARGET_FILE:koru-text-field>")
endif()
