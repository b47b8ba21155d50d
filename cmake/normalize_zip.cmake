# Run by CPack on the ZIPs it made: one time for every entry, SOURCE_DATE_EPOCH when the builder
# sets it, else the last commit's, so that two builds of one commit give the same bytes.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  set(epoch "@PELVANOX_SOURCE_DATE_EPOCH@")
endif()
foreach(zip IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND "@Python3_EXECUTABLE@" "@PROJECT_SOURCE_DIR@/cmake/normalize_zip.py" "${zip}" "${epoch}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
