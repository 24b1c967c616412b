# Installs the systemd units (run by "cmake --install" and by CPack): the
# service's ExecStart names keltavox where this installation puts it, which
# is known only now (the prefix may be given when installing).
#   KVOX_UNITS_SOURCE  the units' source folder
#   KVOX_UNITS_STAGE   a folder of the build for the service made here
#   KVOX_BINDIR        the programs' folder, relative to the prefix or not
#   KVOX_LIBEXECDIR    kvsettle's folder, relative to the prefix or not
foreach(dir bindir libexecdir)
  string(TOUPPER "KVOX_${dir}" given)
  if(IS_ABSOLUTE "${${given}}")
    set(${dir} "${${given}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${given}}")
  endif()
endforeach()
# One stage per prefix and root, so that two installations never share it.
string(MD5 stage "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(stage "${KVOX_UNITS_STAGE}/${stage}")
configure_file("${KVOX_UNITS_SOURCE}/keltavox@.service.in" "${stage}/keltavox@.service" @ONLY)
# systemd reads the units below /usr/lib (and /usr/local/lib) itself.
file(INSTALL "${stage}/keltavox@.service"
             "${KVOX_UNITS_SOURCE}/keltavox@.path"
             "${KVOX_UNITS_SOURCE}/keltavox@.timer"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
