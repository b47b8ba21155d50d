# What a host developer gets: cmake --install, and a ZIP per Windows variant made by CPack.
#   bin/      pelvanox.dll (and pelvanoxctl.exe where it is built)
#   include/  pelvanox.h, pelvanox.hpp
#   lib/      libpelvanox.dll.a (MinGW), pelvanox.lib (MSVC), pelvanox.def, cmake/pelvanox/
#   examples/ the host examples for Windows; README.md (for users of the package), LICENSE and
#             THIRD-PARTY-NOTICES.txt at the top
include(CMakePackageConfigHelpers)

# A linker map per shipped binary: what each one links, for the third-party notices' test.
set(PELVANOX_MAP_DIR ${CMAKE_BINARY_DIR}/maps)
file(MAKE_DIRECTORY ${PELVANOX_MAP_DIR})
target_link_options(pelvanox PRIVATE "LINKER:-Map=${PELVANOX_MAP_DIR}/pelvanox.dll.map")

include(${CMAKE_CURRENT_LIST_DIR}/source_date_epoch.cmake)
install(FILES $<TARGET_FILE:pelvanox> DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/include/pelvanox.h ${PROJECT_SOURCE_DIR}/include/pelvanox.hpp DESTINATION include)
install(FILES $<TARGET_PROPERTY:pelvanox,PELVANOX_MINGW_IMPLIB> $<TARGET_PROPERTY:pelvanox,PELVANOX_MSVC_IMPLIB>
        DESTINATION lib)
install(FILES $<TARGET_PROPERTY:pelvanox,PELVANOX_DEF> DESTINATION lib RENAME pelvanox.def)

configure_file(${CMAKE_CURRENT_LIST_DIR}/pelvanox-config.cmake.in ${CMAKE_BINARY_DIR}/package/pelvanox-config.cmake @ONLY)
# The version file also refuses a host of the other bitness.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/pelvanox-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
# A host built for another system is told what the package is, not that its version is wrong.
file(APPEND ${CMAKE_BINARY_DIR}/package/pelvanox-config-version.cmake "
if(NOT WIN32)
  set(PACKAGE_VERSION \"\${PACKAGE_VERSION}: this is the Windows package of pelvanox; configure the host with a MinGW toolchain file (or build it with MSVC)\")
  set(PACKAGE_VERSION_UNSUITABLE TRUE)
endif()
")
install(FILES ${CMAKE_BINARY_DIR}/package/pelvanox-config.cmake ${CMAKE_BINARY_DIR}/package/pelvanox-config-version.cmake
        DESTINATION lib/cmake/pelvanox)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
        PATTERN __pycache__ EXCLUDE PATTERN linux EXCLUDE)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
  set(PELVANOX_BITNESS "64-bit (x86-64)")
  set(PELVANOX_OTHER_BITNESS "32-bit")
  set(other_system win32)
else()
  set(CPACK_SYSTEM_NAME win32)
  set(PELVANOX_BITNESS "32-bit (x86)")
  set(PELVANOX_OTHER_BITNESS "64-bit")
  set(other_system win64)
endif()
set(CPACK_PACKAGE_FILE_NAME pelvanox-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(PELVANOX_OTHER_PACKAGE pelvanox-${PROJECT_VERSION}-${other_system}.zip)
# The package's README names its own bitness.
configure_file(${PROJECT_SOURCE_DIR}/docs/package/README-windows.md ${CMAKE_BINARY_DIR}/package/README.md @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/README.md DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)

# The command-line tool comes from its own directory, which may be added after this file.
# Stripped where it is installed, in the ZIP too: 3.3 MB with the static runtimes' debug
# sections, half that without; the build tree keeps them. strip stamps a PE file with
# SOURCE_DATE_EPOCH, else with the time of day.
function(pelvanox_install_tools)
  if(TARGET pelvanoxctl)
    install(TARGETS pelvanoxctl RUNTIME DESTINATION bin)
    install(CODE "set(epoch \"\$ENV{SOURCE_DATE_EPOCH}\")
      if(epoch STREQUAL \"\")
        set(epoch ${PELVANOX_SOURCE_DATE_EPOCH})
      endif()
      execute_process(COMMAND \${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=\${epoch}
                              ${CMAKE_STRIP} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/pelvanoxctl.exe\"
                      COMMAND_ERROR_IS_FATAL ANY)")
    target_link_options(pelvanoxctl PRIVATE "LINKER:-Map=${PELVANOX_MAP_DIR}/pelvanoxctl.exe.map")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelvanox_install_tools)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pelvanox)
set(CPACK_PACKAGE_VENDOR "The pelvanox developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_BINARY_DIR}/package/README.md)
find_package(Python3 QUIET COMPONENTS Interpreter)
if(Python3_FOUND)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/normalize_zip.cmake ${CMAKE_BINARY_DIR}/package/normalize_zip.cmake @ONLY)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/package/normalize_zip.cmake)
else()
  message(STATUS "No Python 3: the ZIPs keep the files' times and are not the same from build to build (`scripts/setup.sh package` installs it)")
endif()
include(CPack)
