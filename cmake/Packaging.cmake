# `cpack -G DEB` in a build folder: quenbrill_<version>_<arch>.deb with the
# programs, the library, its headers and its CMake and pkg-config files under
# /usr. Depends is found by dpkg-shlibdeps from the programs' shared
# libraries (dpkg-dev).
set(CPACK_PACKAGE_NAME quenbrill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quenbrill developers")
set(CPACK_PACKAGE_CONTACT "Quenbrill developers <quenbrill@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Quenbrill builds seven layers from a photo (the photo, a black-and-white copy, an ink "
    "outline, a greyscale copy, blurred shading, a four-colour poster copy) and switches "
    "between thirteen comic and poster looks. This package holds the command line "
    "quenbrill, the window quenbrill-gui when it was built, and the imaging library with "
    "its headers, CMake package and pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shared build also records the library's own shlibs entry.
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/out/")
include(CPack)
