# The workers run the stand-in speech engine of the engine runner's tests.
add_dependencies(koru_${name}_tests koru_stand_in_whisper)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_STAND_IN_WHISPER="$<TARGET_FILE:koru_stand_in_whisper>")
