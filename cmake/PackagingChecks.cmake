# SPDX-License-Identifier: MIT
# Read by cpack before each generator runs.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(VARDELIN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT VARDELIN_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (package dpkg-dev): without it the package "
                        "would not depend on the libraries the programs need")
  endif()
endif()
