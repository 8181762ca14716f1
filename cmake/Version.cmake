# The version both programs print and the packages carry, fixed when CMake configures the
# tree:
#   - a release tag vX.Y.Z on the configured commit:   X.Y.Z
#   - N commits after such a tag:                      X.Y.Z+N.g<commit>
#   - a git checkout without a release tag:            <project version>+g<commit>
#   - no git (a source archive):                       <project version>
# The "+" forms sort after the plain version and are valid Debian package versions.
# MORLA_VERSION may also be given on the command line (-DMORLA_VERSION=...) to override.
if(NOT MORLA_VERSION)
  set(MORLA_VERSION "${PROJECT_VERSION}")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
    execute_process(
      COMMAND "${GIT_EXECUTABLE}" describe --tags --long --match "v[0-9]*" --abbrev=7
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      OUTPUT_VARIABLE _morla_describe OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _morla_describe_status ERROR_QUIET)
    if(_morla_describe_status EQUAL 0 AND
       _morla_describe MATCHES "^v([0-9][0-9A-Za-z.~]*)-([0-9]+)-g([0-9a-f]+)$")
      if(CMAKE_MATCH_2 EQUAL 0)
        set(MORLA_VERSION "${CMAKE_MATCH_1}")
      else()
        set(MORLA_VERSION "${CMAKE_MATCH_1}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
      endif()
    else()
      execute_process(
        COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
        WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
        OUTPUT_VARIABLE _morla_commit OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE _morla_commit_status ERROR_QUIET)
      if(_morla_commit_status EQUAL 0 AND _morla_commit MATCHES "^[0-9a-f]+$")
        set(MORLA_VERSION "${PROJECT_VERSION}+g${_morla_commit}")
      endif()
    endif()
  endif()
endif()
message(STATUS "morla-ops version ${MORLA_VERSION}")

# morla_version: the generated header "morla_version.h" with morla::kVersion.
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.h.in"
               "${CMAKE_BINARY_DIR}/generated/morla_version.h" @ONLY)
add_library(morla_version INTERFACE)
target_include_directories(morla_version INTERFACE "${CMAKE_BINARY_DIR}/generated")
