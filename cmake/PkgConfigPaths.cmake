# The paths of ostrevan.pc, relative to the file's own directory
# (${pcfiledir}) so that an install tree can be put anywhere: the file lies in
# <prefix>/<libdir>/pkgconfig, and libdir may have several components
# (lib/x86_64-linux-gnu). An absolute libdir or includedir stays absolute, as
# the install puts the files there whatever the prefix.
set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(OSTREVAN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(OSTREVAN_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _pc_up /ostrevan-prefix/${_pc_dir} /ostrevan-prefix)
  string(REGEX REPLACE "/$" "" _pc_up "${_pc_up}")
  set(OSTREVAN_PC_PREFIX "\${pcfiledir}/${_pc_up}")
  set(OSTREVAN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(OSTREVAN_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(OSTREVAN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
