# Read by CPack once per package it makes (CPACK_GENERATOR is the one at work).
if(CPACK_GENERATOR STREQUAL "TGZ")
  # The per-user install: one top folder koru-<version>/ holding the install tree and
  # the installer script at its top.
  set(CPACK_PACKAGE_FILE_NAME "koru-${CPACK_PACKAGE_VERSION}")
  set(CPACK_ARCHIVE_FILE_NAME "koru-${CPACK_PACKAGE_VERSION}-linux-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_COMPONENTS_ALL koru tarball)
  # One archive of both components: the only way the archive's name can differ from
  # its top folder's.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL koru)
endif()
