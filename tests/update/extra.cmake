# The stand-in running koru that the install tests copy into a temporary per-user install.
add_executable(koru_update_driver ${CMAKE_CURRENT_LIST_DIR}/update_driver.cpp)
target_link_libraries(koru_update_driver PRIVATE koru_shell)
add_dependencies(koru_${name}_tests koru_update_driver)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_UPDATE_DRIVER="$<TARGET_FILE:koru_update_driver>")
