# The start-up routine brings the shell, which needs an asset table after it on the
# link line. These tests load no page: the placeholder's table, which never changes,
# keeps them clear of rebuilds of the UI.
target_link_libraries(koru_${name}_tests PRIVATE koru_shell koru_placeholder_assets)
