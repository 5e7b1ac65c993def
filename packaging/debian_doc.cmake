# The files Debian wants in /usr/share/doc/tessaline-ledger: the copyright in
# the machine-readable format 1.0, written from LICENSE, and changelog.gz, an
# entry for the project's version. Included by packaging/CMakeLists.txt.
#
# The changelog is dated SOURCE_DATE_EPOCH when the builder sets it, else the
# release date below, never the time of the build: the same sources give the
# same package, byte for byte. Bump the date with the project's version.
set(TESSALINE_RELEASE_EPOCH 1797379200) # 2026-12-16 00:00:00 UTC
set(tessaline_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/tessaline-ledger")

# LICENSE is the one copy of the terms: its copyright line becomes the
# Copyright field and its text the License paragraph (one space of indent,
# "." for an empty line, as the format asks).
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" copyright_line "${license}")
if(NOT copyright_line)
  message(FATAL_ERROR "LICENSE has no line 'Copyright (c) YEAR HOLDER'")
endif()
set(copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n+" "" license_terms "${license}")
string(STRIP "${license_terms}" license_terms)
string(REGEX REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REGEX REPLACE "\n" "\n " license_terms "${license_terms}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Tessaline Ledger
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${copyright_holder}
License: Expat
 ${license_terms}
")

# string(TIMESTAMP) formats SOURCE_DATE_EPOCH instead of the time when it is
# set; for a builder who has not set it, it holds the release date for the call.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
else()
  set(ENV{SOURCE_DATE_EPOCH} "${TESSALINE_RELEASE_EPOCH}")
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/changelog"
     "tessaline-ledger (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: the server tessaline_ledger, the client
    tes_lg_cl, their manual pages and the systemd unit.

 -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}
")
