# The workers run the stand-in speech engine of the engine runner's tests.
add_dependencies(koru_${name}_tests koru_stand_in_whisper)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_STAND_IN_WHISPER="$<TARGET_FILE:koru_stand_in_whisper>")
# The road of a stored key through a locked keyring seals and opens in processes of
# their own, with the secret tests' helper.
add_dependencies(koru_${name}_tests koru_secret_seal_tool)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_SEAL_TOOL="$<TARGET_FILE:koru_secret_seal_tool>")
