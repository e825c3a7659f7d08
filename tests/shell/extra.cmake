# The shell's tests start the program itself. While the program's command table is not
# in the build, they start the same start-up routine with a stand-in command table.
if(EXISTS ${CMAKE_SOURCE_DIR}/src/lib/commands.cpp)
  set(KORU_SHELL_TEST_PROGRAM koru)
else()
  add_executable(koru_shell_test_program ${CMAKE_SOURCE_DIR}/src/main.cpp ${d}/stand_in_commands.cpp)
  target_link_libraries(koru_shell_test_program PRIVATE ${KORU_APP_LIBS})
  target_sources(koru_${name}_tests PRIVATE ${d}/stand_in_commands.cpp)
  set(KORU_SHELL_TEST_PROGRAM koru_shell_test_program)
endif()
add_dependencies(koru_${name}_tests ${KORU_SHELL_TEST_PROGRAM})
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
target_link_libraries(koru_${name}_tests PRIVATE PkgConfig::XEXT PkgConfig::GTKWEB)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_PROGRAM="$<TARGET_FILE:${KORU_SHELL_TEST_PROGRAM}>")
