# Shared compile settings and the one helper every library uses.

add_library(threadseek_warnings INTERFACE)
target_compile_options(threadseek_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wimplicit-fallthrough -Wmissing-declarations
  $<$<BOOL:${THREADSEEK_WERROR}>:-Werror>)

# Tests and benchmarks build test data with inlined std::string and vector
# code, where GCC 12's object-size analysis at -O3 (Release) reports copies of
# impossible sizes (lengths near 2^63 on a path it cannot rule out); those
# four warnings are off there. The program and its libraries keep them, and
# the sanitizer builds check the tests' memory for real.
add_library(threadseek_test_warnings INTERFACE)
target_link_libraries(threadseek_test_warnings INTERFACE threadseek_warnings)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(threadseek_test_warnings INTERFACE
    $<$<CONFIG:Release>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds>)
endif()

# A dropped std::expected is an error no one looks at: the checking build
# declares the type [[nodiscard]] (see discarded_results.h) and stops on a
# discarded result. It is on where the sanitizers are, the CI configuration.
option(THREADSEEK_CHECK_DISCARDED_RESULTS "Make a discarded std::expected result a compile error" ${THREADSEEK_SANITIZE})
if(THREADSEEK_CHECK_DISCARDED_RESULTS)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/discarded_results.h>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-Werror=unused-result>")
endif()

# Scoring and codecs rely on exact IEEE float rules: never -ffast-math, and no
# fused multiply-add either, since a contracted a * b + c rounds once instead
# of twice and would change a stored byte or a score between builds.
add_compile_options(-fno-fast-math -ffp-contract=off -fno-strict-aliasing)

if(THREADSEEK_SANITIZE)
  # -O1 -g1 keeps sanitizer builds (the CI configuration) quick to compile
  # while still giving reports with function names and line numbers.
  add_compile_options(-O1 -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer, so it is a
# build of its own. CI builds only the tests labelled "tsan" there (the
# target tsan_tests): those of the code that runs on several threads.
if(THREADSEEK_TSAN)
  if(THREADSEEK_SANITIZE)
    message(FATAL_ERROR "THREADSEEK_TSAN and THREADSEEK_SANITIZE need separate build folders")
  endif()
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The test programs that run under ThreadSanitizer: the work pool every
# helper thread comes from (common), the engine's writer, merger and segment
# updater (indexer), the store writer's compression on the pool (store),
# directory, index and reader (search), its executor and channels
# (concurrency), and the program's parallel walk of the logs (logs), update
# pass, live index and MCP server.
set(THREADSEEK_TSAN_TESTS
  sorbix_common_tests sorbix_core_concurrency_tests sorbix_core_directory_tests sorbix_core_indexer_tests
  sorbix_core_index_tests sorbix_core_search_tests sorbix_core_store_tests threadseek_logs_tests
  threadseek_index_tests threadseek_mcp_tests)
if(THREADSEEK_BUILD_TESTS)
  add_custom_target(tsan_tests)
endif()

# threadseek_library(<target>
#     [PUBLIC_DEPS targets...] [PRIVATE_DEPS targets...] [TEST_DEPS targets...])
#
# Builds a static library from the folder's src/**/*.cpp with include/ as its
# public header root. Tests: every folder tests/<group>/ becomes one test
# executable <target>_<group>_tests, and the plain files of tests/ one more,
# <target>_tests, so a large library is split into several test programs.
function(threadseek_library target)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target}
      PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
      PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS} threadseek_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()

  if(NOT THREADSEEK_BUILD_TESTS OR NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/tests")
    return()
  endif()
  file(GLOB top_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(top_tests)
    _threadseek_test_executable(${target}_tests "${top_tests}" ${target} "${ARG_TEST_DEPS}")
  endif()
  file(GLOB children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/tests/*")
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}")
      get_filename_component(group "${child}" NAME)
      file(GLOB_RECURSE group_tests CONFIGURE_DEPENDS "${child}/*.cpp")
      if(group_tests)
        _threadseek_test_executable(${target}_${group}_tests "${group_tests}" ${target} "${ARG_TEST_DEPS}")
      endif()
    endif()
  endforeach()
endfunction()

function(_threadseek_test_executable name sources lib extra_deps)
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE ${lib} ${extra_deps} GTest::gtest_main GTest::gmock threadseek_test_warnings)
  target_compile_definitions(${name} PRIVATE THREADSEEK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  set(properties TIMEOUT 300)
  if(name IN_LIST THREADSEEK_TSAN_TESTS)
    list(APPEND properties LABELS tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-Forked*" PROPERTIES ${properties})
  # Suites named Forked* fork a child of a process with threads: they are
  # labelled "fork" instead of "tsan" (docs/DECISIONS.md).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "Forked*" TEST_LIST ${name}_FORKED_TESTS
    PROPERTIES TIMEOUT 300 LABELS fork)
endfunction()

# threadseek_benchmark(<name> sources... LIBS targets...)
function(threadseek_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark threadseek_test_warnings)
  # bench/include: the corpus helper every benchmark over logs shares.
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/bench/include")
endfunction()

# threadseek_executable(<target> [OUTPUT_NAME name] LIBS targets...)
#
# Builds a program from the folder's src/**/*.cpp. Its tests are scripts in
# tests/*.sh, each run by CTest with the program's path as its argument.
function(threadseek_executable target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} threadseek_warnings)
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  if(NOT THREADSEEK_BUILD_TESTS)
    return()
  endif()
  file(GLOB scripts CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.sh")
  foreach(script IN LISTS scripts)
    get_filename_component(name "${script}" NAME_WE)
    add_test(NAME ${target}_${name} COMMAND bash "${script}" "$<TARGET_FILE:${target}>")
    # Status 77: the script cannot run here (it needs root to mount a small
    # file system, say) and says why.
    set_tests_properties(${target}_${name} PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77)
  endforeach()
endfunction()

# threadseek_feature_object(<target> <source file name>)
#
# A CTest check that the object of <target> built from <source> (code built
# for a processor feature under a target pragma) shares nothing with the
# rest of the program: cmake/CheckFeatureObject.cmake.
function(threadseek_feature_object target source)
  if(NOT THREADSEEK_BUILD_TESTS)
    return()
  endif()
  string(REGEX REPLACE "\\.[^.]*$" "" stem "${source}")
  add_test(NAME FeatureObjects.${stem}
    COMMAND ${CMAKE_COMMAND} "-DNM=${CMAKE_NM}" "-DREADELF=${CMAKE_READELF}"
            "-DOBJECTS=$<TARGET_OBJECTS:${target}>" "-DSOURCE=${source}"
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckFeatureObject.cmake")
endfunction()
