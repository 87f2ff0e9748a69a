# What `cmake --install` puts under the prefix:
#   bin/quenbrill, bin/quenbrill-gui          the programs that were built
#   lib/libquenbrill-{core,layers,proc,io,app}  the library, one archive (or
#                                             shared library) per folder
#   include/quenbrill/{core,layers,proc,io,app}/*.h, core/version.h
#   lib/cmake/Quenbrill/                      find_package(Quenbrill) -> Quenbrill::core
#   lib/pkgconfig/quenbrill.pc                pkg-config quenbrill
#
# The five folder libraries are installed as they are built, and Quenbrill::core
# links them in their order (app, io, proc, layers, core): the tests link each
# folder on its own, which keeps the folders' downward-only dependencies
# checked at link time, and the same targets serve the installed package.
include(CMakePackageConfigHelpers)

set(QB_AREAS core layers proc io app)
set(QB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quenbrill)

# Shared, the installed programs find the library beside them, and each
# folder's library the ones it links, under any prefix.
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH qb_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  foreach(prog quenbrill quenbrill-gui)
    if(TARGET ${prog})
      set_target_properties(${prog} PROPERTIES INSTALL_RPATH "$ORIGIN/${qb_bin_to_lib}")
    endif()
  endforeach()
  foreach(a ${QB_AREAS})
    set_target_properties(qb_${a} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endforeach()
endif()
foreach(prog quenbrill quenbrill-gui)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(qb_lib_targets)
foreach(a ${QB_AREAS})
  list(APPEND qb_lib_targets qb_${a})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${a}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbrill/${a}
          FILES_MATCHING PATTERN "*.h" PATTERN "codecs" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/core/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenbrill/core)

install(TARGETS ${qb_lib_targets} quenbrill_core EXPORT QuenbrillTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT QuenbrillTargets NAMESPACE Quenbrill:: DESTINATION ${QB_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuenbrillConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuenbrillConfig.cmake
                              INSTALL_DESTINATION ${QB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuenbrillConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuenbrillConfig.cmake
              ${PROJECT_BINARY_DIR}/QuenbrillConfigVersion.cmake
        DESTINATION ${QB_CMAKE_DIR})

# quenbrill.pc: relocatable (the prefix is found from the file's own place),
# so it holds for `cmake --install --prefix P` and for the Debian package.
# A static library needs its dependencies on every link, so they are listed
# as Requires and Libs; a shared one carries them itself, so they are
# private (and still listed, for `pkg-config --static`).
file(RELATIVE_PATH qb_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" qb_pc_to_prefix "${qb_pc_to_prefix}")
set(QB_PC_PREFIX "\${pcfiledir}/${qb_pc_to_prefix}")
file(RELATIVE_PATH QB_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QB_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
set(QB_PC_LIBS)
foreach(a app io proc layers core)
  string(APPEND QB_PC_LIBS " -lquenbrill-${a}")
endforeach()
set(QB_PC_REQUIRES "libjpeg libpng zlib libtiff-4 libgif tbb")
if(BUILD_SHARED_LIBS)
  set(QB_PC_PRIVATE ".private")
  set(QB_PC_PRIVATE_LIBS "-pthread")
else()
  set(QB_PC_PRIVATE "")
  string(APPEND QB_PC_LIBS " -pthread")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quenbrill.pc.in ${PROJECT_BINARY_DIR}/quenbrill.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quenbrill.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
