# The GTK window with a text field that the injection tests type into.
pkg_check_modules(KORU_TEST_GTK3 IMPORTED_TARGET gtk+-3.0)
if(KORU_TEST_GTK3_FOUND)
  add_executable(koru-text-field ${CMAKE_CURRENT_LIST_DIR}/text_field.c)
  target_link_libraries(koru-text-field PRIVATE PkgConfig::KORU_TEST_GTK3)
  add_dependencies(koru_${name}_tests koru-text-field)
  target_compile_definitions(koru_${name}_tests PRIVATE
    KORU_TEXT_FIELD_EXE="$<TARGET_FILE:koru-text-field>")
endif()
# The owner of a selection that hands its text over as a large or misbehaving
# program would.
add_executable(koru-selection-owner ${CMAKE_CURRENT_LIST_DIR}/selection_owner.c)
target_link_libraries(koru-selection-owner PRIVATE PkgConfig::X11LIBS)
add_dependencies(koru_${name}_tests koru-selection-owner)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_SELECTION_OWNER_EXE="$<TARGET_FILE:koru-selection-owner>")
