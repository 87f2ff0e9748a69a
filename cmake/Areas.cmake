# qb_area(name DIRS d1 d2 ...): a library of every .cpp in the folders,
# static unless BUILD_SHARED_LIBS is on. New source files are picked up
# without editing any CMake file. Its headers are included as "<dir>/x.h"
# from the source tree, and from include/quenbrill once installed.
function(qb_area name)
  cmake_parse_arguments(A "" "" "DIRS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${d}/*.cpp ${PROJECT_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "qb_area(${name}): no sources in ${A_DIRS} under ${PROJECT_SOURCE_DIR}")
  endif()
  add_library(qb_${name} ${srcs})
  target_include_directories(qb_${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/quenbrill>)
  target_compile_features(qb_${name} PUBLIC cxx_std_20)
  target_link_libraries(qb_${name} PUBLIC Threads::Threads)
  # Installed as libquenbrill-<name>; a shared build carries the version and
  # the major version as its SONAME (libquenbrill-core.so.1).
  set_target_properties(qb_${name} PROPERTIES OUTPUT_NAME quenbrill-${name}
                        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# qb_test(name DIR dir LIBS ...): one GoogleTest binary of every .cpp in
# tests/<dir>, registered with ctest.
function(qb_test name)
  cmake_parse_arguments(T "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qb_testcommon GTest::gtest GTest::gmock GTest::gtest_main)
  set(props ENVIRONMENT "QUENBRILL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
