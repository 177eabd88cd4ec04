# One static library per folder: include/ is public, src/ is private, tests/ holds its tests.
# Unit tests are tests/*_test.cpp; tests that need the PostgreSQL fixture are tests/db/*_test.cpp.
# DB_TEST_DEPS: further libraries of the db test binary only (such as qx-catalog-testing).

# The headers nearly every batch parses: the standard library, fmt, the coroutine and timer parts of
# Asio, Boost.JSON, Describe and Mp11. Compiled once into the shared precompiled header, a batch loads
# them in place of parsing them, a few seconds of every batch. The test binaries' header holds them too.
set(QX_COMMON_HEADERS <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory> <optional> <set>
    <span> <string> <string_view> <tuple> <unordered_map> <utility> <variant> <vector> <fmt/format.h>
    <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp> <boost/describe.hpp> <boost/json.hpp> <boost/mp11.hpp>
    ${CMAKE_SOURCE_DIR}/server/libraries/qx-objects/include/qx/objects/fmt_engine.hpp)

# Unity builds: a target's sources are compiled in batches, each batch one generated file that
# includes its sources by their path from the source root, so that a clone in another folder
# produces the same files and hits the compiler cache. On for clean and CI builds; an edit loop
# configures -DQX_UNITY_BUILD=OFF so a change recompiles one file, not its batch. Large batches are
# what makes a clean build cheap: the sources of a library instantiate the same templates (the data
# access forms, the envelopes, the record codec), and a batch compiles each of them once. Batches of
# 32 took a third less CPU time than batches of 8 (scripts/build-time); a batch then needs up to about
# 5 GB, so the compiles that run at once are as many as the memory holds.
option(QX_UNITY_BUILD "Compile each target's sources in batches" ON)
set(QX_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch")
if(QX_UNITY_BUILD AND CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT qx_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR qx_compile_jobs "${qx_memory_mb} / 5120")
  if(qx_compile_jobs LESS 1)
    set(qx_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS qx_compile=${qx_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE qx_compile)
endif()
if(QX_UNITY_BUILD)
  # g++ warns of types with local members (coroutine frames, lambdas) only where they are defined in
  # an included file, which every source of a batch is; in a source file it is no hazard.
  add_compile_options(-Wno-subobject-linkage)
endif()

function(qx_unity target)
  if(NOT QX_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batchable)
  set(kept)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE full)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${full} NORMALIZE inside)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${full} NORMALIZE generated)
    if(inside AND NOT generated AND full MATCHES "\\.cpp$")
      list(APPEND batchable ${full})
    else()
      list(APPEND kept ${source})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  # A remainder under a quarter of a batch joins the last full batch: a batch of a few files costs
  # almost the front end of a full one (the headers, the templates they instantiate).
  math(EXPR remainder "${count} % ${QX_UNITY_BATCH_SIZE}")
  math(EXPR full_batches "${count} / ${QX_UNITY_BATCH_SIZE}")
  math(EXPR small "${QX_UNITY_BATCH_SIZE} / 4")
  set(last_full -1)
  if(full_batches GREATER 0 AND remainder LESS small)
    math(EXPR last_full "${full_batches} - 1")
  endif()
  set(batches)
  set(index 0)
  set(in_batch 0)
  set(content "")
  foreach(full IN LISTS batchable)
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL QX_UNITY_BATCH_SIZE AND NOT index EQUAL last_full)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      list(APPEND batches ${file})
      math(EXPR index "${index} + 1")
      set(in_batch 0)
      set(content "")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
    list(APPEND batches ${file})
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  # The batches include their sources by path from the source root.
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

function(qx_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PCH;DB_TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # One precompiled header for every library (they share it: each copy is tens of megabytes).
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  elseif(TARGET qx-objects AND NOT name STREQUAL "qx-objects")
    target_precompile_headers(${name} REUSE_FROM qx-objects)
  else()
    target_precompile_headers(${name} PRIVATE ${QX_COMMON_HEADERS})
  endif()
  qx_unity(${name})
  if(QX_BUILD_TESTS)
    qx_tests(${name} ${ARG_DB_TEST_DEPS})
  endif()
endfunction()

# Every unit test goes into one binary, qx-unit-tests, and every db test into another, qx-db-tests
# (qx_collected_tests makes them once every folder is declared): their batches then span libraries,
# and GoogleTest's, Asio's and the fixtures' code they share is compiled once per batch, not once per
# library. qx_add_tests registers test files of a kind with the libraries they need, INCLUDES a
# private folder they reach into (a library's src/) and DEPENDS a program they start, built beside them.
function(qx_add_tests kind)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;INCLUDES;DEPENDS" ${ARGN})
  string(TOUPPER ${kind} kind)
  set_property(GLOBAL APPEND PROPERTY QX_${kind}_TEST_SOURCES ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QX_${kind}_TEST_LIBRARIES ${ARG_LIBRARIES})
  set_property(GLOBAL APPEND PROPERTY QX_${kind}_TEST_INCLUDES ${ARG_INCLUDES})
  set_property(GLOBAL APPEND PROPERTY QX_${kind}_TEST_DEPENDS ${ARG_DEPENDS})
endfunction()

# A library's tests: tests/*_test.cpp are unit tests, tests/db/*_test.cpp db tests; further arguments
# are linked to the db tests only.
function(qx_tests name)
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB db_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/db/*_test.cpp)
  if(unit_tests)
    qx_add_tests(unit SOURCES ${unit_tests} LIBRARIES ${name})
  endif()
  if(db_tests)
    qx_add_tests(db SOURCES ${db_tests} LIBRARIES ${name} ${ARGN})
  endif()
  # File by file, a library's tests also compile on their own (scripts/check-non-unity builds this):
  # the collected binaries depend on every library, this depends on the library's own.
  if(NOT QX_UNITY_BUILD AND (unit_tests OR db_tests))
    add_library(${name}-test-objects OBJECT EXCLUDE_FROM_ALL ${unit_tests} ${db_tests})
    target_link_libraries(${name}-test-objects PRIVATE ${name} ${ARGN} qx-testing GTest::gtest GTest::gmock)
    set_property(GLOBAL APPEND PROPERTY QX_TEST_OBJECT_TARGETS ${name}-test-objects)
  endif()
endfunction()

function(qx_collected_tests)
  foreach(kind IN ITEMS unit db)
    string(TOUPPER ${kind} key)
    foreach(what IN ITEMS SOURCES LIBRARIES INCLUDES DEPENDS)
      get_property(${what} GLOBAL PROPERTY QX_${key}_TEST_${what})
    endforeach()
    list(REMOVE_DUPLICATES LIBRARIES)
    qx_test_binary(qx-${kind}-tests ${kind} "${SOURCES}" ${LIBRARIES})
    target_include_directories(qx-${kind}-tests PRIVATE ${INCLUDES})
    if(DEPENDS)
      add_dependencies(qx-${kind}-tests ${DEPENDS})
    endif()
    get_property(object_targets GLOBAL PROPERTY QX_TEST_OBJECT_TARGETS)
    foreach(objects IN LISTS object_targets)
      target_include_directories(${objects} PRIVATE ${INCLUDES})
    endforeach()
  endforeach()
endfunction()

function(qx_test_binary target label sources)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} qx-testing GTest::gtest_main GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM qx-testing)
  qx_unity(${target})
  set(props LABELS ${label})
  if(label STREQUAL "db")
    list(APPEND props FIXTURES_REQUIRED postgres)
  endif()
  # QX_SOURCE_DIR: tests that read a file of the source tree (the README) find it there.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props} ENVIRONMENT "QX_TEST_PG_INFO=${QX_TEST_PG_INFO}"
    ENVIRONMENT_MODIFICATION "QX_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()
