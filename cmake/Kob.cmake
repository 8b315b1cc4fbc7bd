# Shared build settings and helpers for every subsystem folder.

set(KOB_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(KOB_WERROR)
  list(APPEND KOB_WARNINGS -Werror)
endif()

if(KOB_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # ThreadSanitizer does not see timed locks and semaphore waits on a given
  # clock: under it the core's timed waits use condition variables instead.
  add_compile_definitions(KOB_TSAN_BUILD=1)
endif()

if(KOB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(KOB_FUZZ)
  # Every library of a fuzz build gives coverage feedback, so that a fuzzer
  # is guided by the branches of everything it links, not only its own.
  # Every program of the build links the (no-op) coverage hooks, so the
  # tests and tools that share the tree link these libraries as they are.
  add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>:-fsanitize=fuzzer-no-link>)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# kob_library(name SOURCES ... [DEPS ...])
# A static library whose headers are included from the top of the tree
# ("core/Lock.h", "json/Reader.h", ...).
function(kob_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${KOB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# kob_test(name SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable; every test case becomes one CTest test.  The
# shared test main gives each test process its own HOME and XDG folders.
function(kob_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT KOB_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kob_testmain GTest::gmock Threads::Threads)
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  # Suites that run the setup program as a process take turns: the program
  # ends itself when another copy of it runs.
  if(name IN_LIST KOB_PROGRAM_SUITES)
    list(APPEND properties RESOURCE_LOCK setup_program)
  endif()
  # NO_PRETTY_VALUES: a parameter's printed bytes (addresses among them) are
  # not part of a test's name, so names stay the same from build to build.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# kob_benchmark(name SOURCES ... [DEPS ...])
function(kob_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KOB_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KOB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# kob_fuzzer(name SOURCES ... [DEPS ...])
# A libFuzzer program, placed in the build's fuzz/ folder: the CI script runs
# every fuzz_* program there (fuzz builds only).  With the tests, the same
# sources also make <name>_corpus, the test that runs the target's seeds
# once (fuzz/corpus/<name> and the build's fuzz/seeds/<name>) through
# fuzz/SeedCorpusMain.cpp, in every build and with any compiler.
function(kob_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(KOB_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${KOB_WARNINGS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  endif()
  if(KOB_TESTS)
    add_executable(${name}_corpus ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/SeedCorpusMain.cpp)
    target_include_directories(${name}_corpus PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${name}_corpus PRIVATE ${KOB_WARNINGS})
    target_link_libraries(${name}_corpus PRIVATE ${ARG_DEPS} kob_testmain Threads::Threads)
    add_test(NAME ${name}_corpus
             COMMAND ${name}_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name} ${PROJECT_BINARY_DIR}/fuzz/seeds/${name})
    # Seeds are untrusted input like any other: they run under the sanitizers too.
    set_tests_properties(${name}_corpus PROPERTIES LABELS "sanitize;fuzz_corpus" TIMEOUT 300)
  endif()
endfunction()

# kob_library_sources(out)
# Every .cpp below the current folder except those under a tests/ or tools/
# folder of it, as absolute paths.  The names are matched relative to the
# folder, so a checkout that itself lies below a folder called "tests" keeps
# its sources.
function(kob_library_sources out)
  file(GLOB_RECURSE found RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER found EXCLUDE REGEX "(^|/)(tests|tools)/")
  list(TRANSFORM found PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# kob_subsystem(name [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...] [LABELS ...])
# The usual shape of a subsystem folder: every .cpp below the folder (except
# under tests/ and tools/) goes into the static library <name>; every
# tests/*Test.cpp becomes a test executable <name>_<File> linked against it.
function(kob_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;LABELS" ${ARGN})
  kob_library_sources(sources)
  kob_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*Test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    kob_test(${name}_${n} SOURCES ${t} DEPS ${name} ${ARG_TEST_DEPS} LABELS ${ARG_LABELS})
  endforeach()
endfunction()

# kob_add_child_folders()
# Adds every sub-folder of the current folder that has a CMakeLists.txt, in
# name order. Each is one program (or a few) and checks with if(TARGET ...)
# that the libraries it needs are part of this build.
function(kob_add_child_folders)
  file(GLOB children CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# kob_fuzz_coverage(library)
# The library as a fuzz target links it, <library>_fuzz_coverage. Every
# library of a fuzz build is built with coverage feedback, so this is the
# library itself under the name the fuzz targets use.
function(kob_fuzz_coverage library)
  if(TARGET ${library}_fuzz_coverage)
    return()
  endif()
  add_library(${library}_fuzz_coverage INTERFACE)
  target_link_libraries(${library}_fuzz_coverage INTERFACE ${library})
endfunction()
