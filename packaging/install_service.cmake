# Installs the service unit and its environment file. Runs at install time,
# when the final prefix is known, because the unit names the server and the
# environment file by absolute path: the unit in the source tree carries the
# paths of a /usr install, which is what the package uses.
#
# Expects: tessaline_source_dir, tessaline_stage_dir, tessaline_bindir,
# tessaline_unitdir.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${prefix}/etc")
endif()

file(READ "${tessaline_source_dir}/tessaline-ledger.service" unit)
string(REPLACE "=/usr/bin/tessaline_ledger " "=${prefix}/${tessaline_bindir}/tessaline_ledger "
               unit "${unit}")
string(REPLACE "=-/etc/default/tessaline-ledger" "=-${etc}/default/tessaline-ledger"
               unit "${unit}")

# A scratch copy in the build tree, so file(INSTALL) records it in the
# manifest and honours DESTDIR like every other installed file.
set(staged "${tessaline_stage_dir}/tessaline-ledger.service")
file(WRITE "${staged}" "${unit}")

file(INSTALL DESTINATION "${prefix}/${tessaline_unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${staged}")
file(INSTALL DESTINATION "${etc}/default" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     RENAME tessaline-ledger FILES "${tessaline_source_dir}/tessaline-ledger.default")
