# Run with cmake -P: keeps the debug information of a program (or library)
# beside the build, found by its GNU build id, and strips the program.
#   -DKOB_IMAGE=<file to strip in place> -DKOB_DEBUG_ROOT=<folder>
# The debug file is <root>/.build-id/<first two hex digits>/<rest>.debug, the
# layout debuggers and crash/'s symbolizer look in. An image without a build
# id is left as it is.
execute_process(COMMAND readelf -n "${KOB_IMAGE}" OUTPUT_VARIABLE _notes RESULT_VARIABLE _read ERROR_QUIET)
if(NOT _read EQUAL 0 OR NOT _notes MATCHES "Build ID: ([0-9a-f]+)")
  return()
endif()
set(_id "${CMAKE_MATCH_1}")
string(SUBSTRING "${_id}" 0 2 _head)
string(SUBSTRING "${_id}" 2 -1 _rest)
set(_folder "${KOB_DEBUG_ROOT}/.build-id/${_head}")
file(MAKE_DIRECTORY "${_folder}")
set(_debug "${_folder}/${_rest}.debug")
execute_process(COMMAND objcopy --only-keep-debug "${KOB_IMAGE}" "${_debug}" RESULT_VARIABLE _kept)
if(NOT _kept EQUAL 0)
  message(FATAL_ERROR "the debug information of ${KOB_IMAGE} could not be kept")
endif()
file(CHMOD "${_debug}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND objcopy --strip-all "${KOB_IMAGE}" RESULT_VARIABLE _stripped)
if(NOT _stripped EQUAL 0)
  message(FATAL_ERROR "${KOB_IMAGE} could not be stripped")
endif()
