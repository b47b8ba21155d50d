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

install(FILES $<TARGET_FILE:pelvanox> DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/include/pelvanox.h ${PROJECT_SOURCE_DIR}/include/pelvanox.hpp DESTINATION include)
install(FILES $<TARGET_PROPERTY:pelvanox,PELVANOX_MINGW_IMPLIB> $<TARGET_PROPERTY:pelvanox,PELVANOX_MSVC_IMPLIB>
        DESTINATION lib)
install(FILES $<TARGET_PROPERTY:pelvanox,PELVANOX_DEF> DESTINATION lib RENAME pelvanox.def)

configure_file(${CMAKE_CURRENT_LIST_DIR}/pelvanox-config.cmake.in ${CMAKE_BINARY_DIR}/package/pelvanox-config.cmake @ONLY)
# The version file also refuses a host of the other bitness.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/pelvanox-config-version.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/pelvanox-config.cmake ${CMAKE_BINARY_DIR}/package/pelvanox-config-version.cmake
        DESTINATION lib/cmake/pelvanox)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
        PATTERN __pycache__ EXCLUDE PATTERN linux EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/package/README-windows.md DESTINATION . RENAME README.md)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES.txt DESTINATION .)

# The command-line tool comes from its own directory, which may be added after this file.
# As a target, so that the package's copy is stripped (CPACK_STRIP_FILES): 3.3 MB with the
# static runtimes' debug sections, half that without.
function(pelvanox_install_tools)
  if(TARGET pelvanoxctl)
    install(TARGETS pelvanoxctl RUNTIME DESTINATION bin)
    target_link_options(pelvanoxctl PRIVATE "LINKER:-Map=${PELVANOX_MAP_DIR}/pelvanoxctl.exe.map")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelvanox_install_tools)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pelvanox)
set(CPACK_PACKAGE_VENDOR "The pelvanox developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME pelvanox-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/docs/package/README-windows.md)
set(CPACK_STRIP_FILES TRUE)
include(CPack)
