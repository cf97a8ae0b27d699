# SPDX-License-Identifier: Zlib
# Run by cpack once the package is made. CPack's DEB generator gives each
# member of the package's ar archive (debian-binary, control.tar.gz,
# data.tar.gz) the mode of the file it wrote, which the builder's umask
# decides; dpkg ignores those modes. Each is set to 100644 here, so that
# the same commit makes the same package under any umask.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" package_size)
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is no ar archive")
  endif()
  set(header 8)
  while(header LESS package_size)
    # A member's header: name (16), mtime (12), uid (6), gid (6), mode
    # (8), size (10), then the two bytes that end it; its data follows,
    # padded to an even length.
    file(READ "${package}" fields OFFSET ${header} LIMIT 60)
    string(SUBSTRING "${fields}" 48 10 size)
    string(STRIP "${size}" size)
    string(SUBSTRING "${fields}" 58 2 end)
    if(NOT size MATCHES "^[0-9]+$" OR NOT end STREQUAL "`\n")
      message(FATAL_ERROR "${package}: no ar member header at ${header}")
    endif()
    math(EXPR mode_at "${header} + 40")
    execute_process(COMMAND sh -c
      "printf '100644  ' | dd of=\"$1\" bs=1 seek=$2 conv=notrunc status=none" sh
      "${package}" ${mode_at} RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      message(FATAL_ERROR "cannot set the mode of a member of ${package}")
    endif()
    math(EXPR header "${header} + 60 + ${size} + ${size} % 2")
  endwhile()
endforeach()
