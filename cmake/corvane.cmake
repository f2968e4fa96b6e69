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
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(T_PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES ${T_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()
