# The whole road runs the program itself and types into the GTK text field of the
# injection tests (built there as koru-text-field).
add_dependencies(koru_${name}_tests koru koru-text-field)
target_link_libraries(koru_${name}_tests PRIVATE PkgConfig::GTKWEB)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_PROGRAM="$<TARGET_FILE:koru>"
  KORU_TEXT_FIELD_EXE="$<TARGET_FILE:koru-text-field>")
target_sources(koru_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/lsan_suppressions.cpp)
