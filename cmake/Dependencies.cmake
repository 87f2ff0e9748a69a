# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
find_package(Threads REQUIRED)
# oneTBB: the one thread pool of core/parallel.cpp.
find_package(TBB REQUIRED CONFIG)
