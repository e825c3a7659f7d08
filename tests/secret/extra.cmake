# A helper program that seals in a process of its own (key reuse across processes).
add_executable(koru_secret_seal_tool ${d}/seal_tool.cpp)
target_link_libraries(koru_secret_seal_tool PRIVATE ${KORU_APP_LIBS})
add_dependencies(koru_${name}_tests koru_secret_seal_tool)
target_compile_definitions(koru_${name}_tests PRIVATE
  KORU_SEAL_TOOL="$<TARGET_FILE:koru_secret_seal_tool>")
