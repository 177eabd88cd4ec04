# One static library per folder: include/ is public, src/ is private, tests/ holds its tests.
# Unit tests are tests/*_test.cpp; tests that need the PostgreSQL fixture are tests/db/*_test.cpp.
# DB_TEST_DEPS: further libraries of the db test binary only (such as qx-catalog-testing).
set(QX_DEFAULT_PCH <algorithm> <cstdint> <expected> <map> <memory> <optional> <span> <string> <string_view>
    <utility> <vector> <fmt/format.h>)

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
    target_precompile_headers(${name} PRIVATE ${QX_DEFAULT_PCH})
  endif()
  if(QX_BUILD_TESTS)
    qx_tests(${name} ${ARG_DB_TEST_DEPS})
  endif()
endfunction()

# Registers the test binaries of a library or a test folder; further arguments are linked to the db
# test binary only.
function(qx_tests name)
  file(GLOB unit_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB db_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/db/*_test.cpp)
  if(unit_tests)
    qx_test_binary(${name}-tests unit "${unit_tests}" ${name})
  endif()
  if(db_tests)
    qx_test_binary(${name}-db-tests db "${db_tests}" ${name} ${ARGN})
  endif()
endfunction()

function(qx_test_binary target label sources)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARGN} qx-testing GTest::gtest_main GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM qx-testing)
  set(props LABELS ${label})
  if(label STREQUAL "db")
    list(APPEND props FIXTURES_REQUIRED postgres)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props} ENVIRONMENT "QX_TEST_PG_INFO=${QX_TEST_PG_INFO}")
endfunction()
