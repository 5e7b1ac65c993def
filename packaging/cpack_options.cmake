# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE). The
# Debian package's library dependencies come from dpkg-shlibdeps; a package
# built without it would install on systems that lack those libraries.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(TESSALINE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT TESSALINE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (Debian package dpkg-dev): it computes the "
                        "package's dependencies")
  endif()
endif()
