# Writes ostrevan.pc as an install with another library directory would:
#   cmake -DSOURCE=<tree> -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu -DOUT=<file> -P pc_for_libdir.cmake
set(CMAKE_INSTALL_INCLUDEDIR include)
set(CMAKE_INSTALL_PREFIX /the/configured/prefix)
set(PROJECT_VERSION 0)
include(${SOURCE}/cmake/PkgConfigPaths.cmake)
configure_file(${SOURCE}/cmake/ostrevan.pc.in ${OUT} @ONLY)
