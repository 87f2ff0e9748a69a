# qb_area(name DIRS d1 d2 ...): a static library of every .cpp in the folders.
# New source files are picked up without editing any CMake file.
function(qb_area name)
  cmake_parse_arguments(A "" "" "DIRS" ${ARGN})
  set(srcs)
  foreach(d ${A_DIRS})
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${s})
  endforeach()
  if(NOT srcs)
    set(stub ${CMAKE_BINARY_DIR}/qb_${name}_empty.cpp)
    file(WRITE ${stub} "// placeholder: the folder has no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(qb_${name} STATIC ${srcs})
  target_include_directories(qb_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qb_${name} PUBLIC Threads::Threads)
endfunction()

# qb_test(name DIR dir LIBS ...): one GoogleTest binary of every .cpp in
# tests/<dir>, registered with ctest.
function(qb_test name)
  cmake_parse_arguments(T "" "DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${T_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} qb_testcommon GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "QUENBRILL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
