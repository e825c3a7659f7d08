# The stand-in speech engine that the engine runner's tests start in place of whisper-cli.
add_executable(koru_stand_in_whisper ${CMAKE_CURRENT_LIST_DIR}/stand_in_whisper.cpp)
add_dependencies(koru_${name}_tests koru_stand_in_whisper)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_STAND_IN_WHISPER="$<TARGET_FILE:koru_stand_in_whisper>")
