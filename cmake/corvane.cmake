# One precompiled header for every test executable: the heavy headers all tests include.
add_library(cv_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(cv_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt)
target_precompile_headers(cv_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
  <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <vector>)

# cv_test(NAME name SOURCES ... LIBS ... [LABEL unit|integration|e2e] [TIMEOUT s] [LOCK resource])
# LOCK names a machine-wide resource (a fixed socket path, an interface name) that the cases
# use: CTest never runs two cases holding the same lock at once.
# One executable per folder; every GoogleTest case becomes its own CTest test with a timeout.
function(cv_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT;LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # GoogleTest, GoogleMock, fmt and the standard library are parsed once for every test.
  target_precompile_headers(${T_NAME} REUSE_FROM cv_test_pch)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(T_PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
