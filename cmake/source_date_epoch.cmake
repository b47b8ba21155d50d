# The time in what is shipped: the last commit's, or 1980-01-01, the earliest a ZIP holds.
set(PELVANOX_SOURCE_DATE_EPOCH 315532800)
find_package(Git QUIET)
if(Git_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
  if(NOT git_failed AND commit_time MATCHES "^[0-9]+$")
    set(PELVANOX_SOURCE_DATE_EPOCH ${commit_time})
  endif()
endif()
