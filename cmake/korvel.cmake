# korvel_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [OWN_MAIN] [SERIAL])
#
# One GoogleTest binary registered with CTest. Packages get theirs through
# korvel_package; a folder calls this itself only for tests that cannot share
# the package's binary. OWN_MAIN: a dependency brings main (GoogleTest's is
# left out). With KORVEL_UNITY the sources are compiled in batches (see
# korvel_tests_apart).
function(korvel_test target)
  cmake_parse_arguments(T "OWN_MAIN;SERIAL" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  set(gtest_main GTest::gtest_main)
  if(T_OWN_MAIN)
    set(gtest_main GTest::gtest)
  endif()
  target_link_libraries(${target} PRIVATE ${T_DEPS} korvel_tests_fixtures_paths GTest::gmock ${gtest_main})
  if(KORVEL_TSAN)
    target_link_libraries(${target} PRIVATE korvel_tests_fixtures_tsan ${CMAKE_DL_LIBS})
  endif()
  # Test files share heavy headers (gtest, nlohmann-json, fixtures): compiled
  # together they are parsed and instantiated once per batch.
  if(KORVEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  set(properties TIMEOUT 300)
  # A race report fails the test (the detector's exit status) wherever ctest
  # runs it from.
  if(KORVEL_TSAN)
    list(APPEND properties ENVIRONMENT
         "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  endif()
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # Scenarios that bound how fast the engine answers a flood run alone: on
  # two cores, the tests beside them would take the engine's share.
  if(T_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${properties})
endfunction()

# korvel_package(SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
#
# Defines the package library korvel_<path_with_underscores> from the folder's
# path relative to the source root (lib/errors -> korvel_lib_errors) and, when
# TESTS are given, one GoogleTest binary <library>_test registered with CTest.
# A package without SOURCES is an interface library.
function(korvel_package)
  cmake_parse_arguments(PKG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;TEST_LABELS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "korvel_${rel}")
  if(PKG_SOURCES)
    add_library(${name} STATIC ${PKG_SOURCES})
    # Most of a small file's compile time is the shared headers (nlohmann-json,
    # fmt, lib/errors): in batches they are parsed once per batch.
    # A type of a file's anonymous namespace looks like a header's to g++ once
    # the file is included in a batch.
    if(KORVEL_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
  endif()
  if(KORVEL_TESTS AND PKG_TESTS)
    korvel_test(${name}_test SOURCES ${PKG_TESTS} DEPS ${name} ${PKG_TEST_DEPS} LABELS ${PKG_TEST_LABELS})
  endif()
endfunction()

# korvel_tests_apart(<file>...)
#
# After korvel_package: these test files of the folder are compiled on their
# own even with KORVEL_UNITY, as each defines a helper of the same name as
# another test file of the binary.
function(korvel_tests_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
