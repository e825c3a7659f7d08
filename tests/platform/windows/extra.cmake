# The Windows backends' tests run the stand-in speech engine of the engine runner's
# tests (cross-built there) as the outside program.
add_dependencies(koru_${name}_tests koru_stand_in_whisper)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_STAND_IN_WHISPER="$<TARGET_FILE:koru_stand_in_whisper>" UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
