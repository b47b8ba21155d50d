# Debian packages of the Linux build, made by CPack from this tree (cpack -G DEB in build/native):
# libpelvanoxN (the library), libpelvanox-dev (header, pkg-config and CMake files, the link) and
# pelvanoxctl (the tool, its man page and completion, /etc/pelvanox). The install() rules are the
# ones cmake --install runs; what only a package needs is installed for its component alone.
include(GNUInstallDirs)

set(PELVANOX_DEB_MAINTAINER "The pelvanox developers <maintainers@pelvanox.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")
set(deb_runtime libpelvanox${PROJECT_VERSION_MAJOR})
set(deb_dev libpelvanox-dev)
set(deb_tool pelvanoxctl)
set(deb_dir ${CMAKE_BINARY_DIR}/debian)

# Dated by SOURCE_DATE_EPOCH when the builder sets it, else as the ZIPs are.
include(${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake)
set(deb_epoch ${PELVANOX_SOURCE_DATE_EPOCH})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(deb_epoch $ENV{SOURCE_DATE_EPOCH})
endif()
execute_process(COMMAND date -u -R -d @${deb_epoch} OUTPUT_VARIABLE deb_date OUTPUT_STRIP_TRAILING_WHITESPACE)
# Written only when their content changes, so that a new configure rebuilds nothing.
string(CONCAT changelog
       "pelvanox (${PROJECT_VERSION}) stable; urgency=medium\n\n"
       "  * Built from the pelvanox source tree ${PROJECT_VERSION}.\n\n"
       " -- ${PELVANOX_DEB_MAINTAINER}  ${deb_date}\n")
file(CONFIGURE OUTPUT ${deb_dir}/changelog CONTENT "${changelog}" @ONLY)

# Debian wants documentation compressed, without a time stamp in the gzip header.
set(man_page ${CMAKE_BINARY_DIR}/tools/pelvanoxctl/pages/pelvanoxctl.1)
add_custom_command(OUTPUT ${deb_dir}/changelog.gz ${deb_dir}/pelvanoxctl.1.gz
  COMMAND gzip -9nc ${deb_dir}/changelog > ${deb_dir}/changelog.gz
  COMMAND gzip -9nc ${man_page} > ${deb_dir}/pelvanoxctl.1.gz
  DEPENDS ${deb_dir}/changelog ${man_page}
  COMMENT "Debian packages: compressed changelog and man page")
add_custom_target(pelvanox_deb_docs ALL DEPENDS ${deb_dir}/changelog.gz ${deb_dir}/pelvanoxctl.1.gz)
add_dependencies(pelvanox_deb_docs pelvanoxctl_pages)

foreach(component IN ITEMS runtime dev tool)
  set(package ${deb_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          RENAME copyright COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${deb_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The tool links CLI11 and nlohmann/json in; their notices travel with it.
install(FILES ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${deb_tool}
        COMPONENT tool EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/pelvanoxctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool EXCLUDE_FROM_ALL)
# Where the default store lives: root's alone. A host's service account gets in through its
# group, set with dpkg-statoverride so that upgrades keep it (docs/fleets.md).
get_filename_component(store_dir ${PELVANOX_REGISTRY_FILE} DIRECTORY)
install(DIRECTORY DESTINATION ${store_dir} COMPONENT tool EXCLUDE_FROM_ALL
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# The one export, from the version that brought it.
file(CONFIGURE OUTPUT ${deb_dir}/symbols CONTENT
     "libpelvanox.so.${PROJECT_VERSION_MAJOR} ${deb_runtime} #MINVER#\n HoleVerbindung@Base 1.0.0\n" @ONLY)
file(CONFIGURE OUTPUT ${deb_dir}/shlibs CONTENT
     "libpelvanox ${PROJECT_VERSION_MAJOR} ${deb_runtime} (>= ${PROJECT_VERSION})\n" @ONLY)
file(CONFIGURE OUTPUT ${deb_dir}/triggers CONTENT "activate-noawait ldconfig\n" @ONLY)

# Debian's layout (the library and pelvanox.pc in the multiarch folder, a .pc with plain flags)
# comes from GNUInstallDirs only under /usr, so the packages are made from a tree configured so;
# packaged from a /usr/local tree they would hold /usr/local's paths under /usr.
file(CONFIGURE OUTPUT ${deb_dir}/cpack_project.cmake CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@CMAKE_INSTALL_PREFIX@" STREQUAL "/usr")
  message(FATAL_ERROR "the Debian packages need a tree configured with -DCMAKE_INSTALL_PREFIX=/usr; this one installs into @CMAKE_INSTALL_PREFIX@ (docs/fleets.md)")
endif()
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${deb_dir}/cpack_project.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelvanox)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PELVANOX_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tool)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Each package's synopsis is the first line of its own description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY IGNORE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "SQL connection string of a product, from the machine's settings
libpelvanox.so gives a host application the SQL connection string that an
administrator stored for its product, in plain text or in the #: form,
which keeps it from being read at a glance but is not encryption. The
settings file's access rights are what protect it.

This package holds the shared library.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${deb_dir}/shlibs ${deb_dir}/symbols ${deb_dir}/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${deb_runtime} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "SQL connection string of a product: development files
libpelvanox.so gives a host application the SQL connection string that an
administrator stored for its product.

This package holds the C header, the header-only C++ wrapper, the
pkg-config file and the CMake package files for building a host.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${deb_tool})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "administrators' tool for pelvanox connection strings
pelvanoxctl writes, removes, exports and checks the SQL connection string
that libpelvanox.so reads for a product. A change that would leave the
settings as they are writes nothing, so configuration engines can run it
again and again; --json tells them whether anything changed.

The settings live in /etc/pelvanox, which only root may read.")

include(CPack)
