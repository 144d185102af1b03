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
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${PKG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${PKG_DEPS})
  endif()
  if(KORVEL_TESTS AND PKG_TESTS)
    add_executable(${name}_test ${PKG_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${PKG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(properties TIMEOUT 300)
    if(PKG_TEST_LABELS)
      list(APPEND properties LABELS "${PKG_TEST_LABELS}")
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ${properties})
  endif()
endfunction()
