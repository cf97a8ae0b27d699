# SPDX-License-Identifier: Zlib
# Read by cpack before it makes the package. Without dpkg-shlibdeps,
# CPack's DEB generator only warns and makes a package that depends on
# nothing, which installs on a machine without SDL and then cannot start;
# without file it stops with a message that names no package. So both are
# required up front, with the packages that hold them.
cmake_policy(SET CMP0109 NEW)  # a program is one that can be run
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(TINTWALK_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TINTWALK_FILE file)
  set(tintwalk_missing)
  if(NOT TINTWALK_DPKG_SHLIBDEPS)
    list(APPEND tintwalk_missing "dpkg-shlibdeps (package dpkg-dev), which works out Depends")
  endif()
  if(NOT TINTWALK_FILE)
    list(APPEND tintwalk_missing "file (package file), which finds the binaries")
  endif()
  if(tintwalk_missing)
    list(JOIN tintwalk_missing "; " tintwalk_missing)
    message(FATAL_ERROR "cannot make the Debian package without ${tintwalk_missing}: "
      "apt-get install dpkg-dev file")
  endif()
endif()
