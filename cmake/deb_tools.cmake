# SPDX-License-Identifier: Zlib
# Read by cpack before it makes the package. Without dpkg-shlibdeps,
# CPack's DEB generator only warns and makes a package that depends on
# nothing, which installs on a machine without SDL and then cannot start;
# without file it stops with a message that names no package. So both are
# required up front, with the packages that hold them. It also sets the
# time the package's archives carry.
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

# Every time in the package's archives is SOURCE_DATE_EPOCH: the
# environment's, or else the last commit's, or, outside a git checkout,
# the changelog's latest entry's.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_TINTWALK_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE tintwalk_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE tintwalk_git ERROR_QUIET)
  if(NOT tintwalk_git EQUAL 0 OR NOT tintwalk_epoch MATCHES "^[0-9]+$")
    execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_TINTWALK_SOURCE_DIR}/doc/changelog"
      -S Timestamp
      OUTPUT_VARIABLE tintwalk_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT tintwalk_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "cannot tell the package's time: set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${tintwalk_epoch}")
endif()
