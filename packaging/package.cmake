# What `cmake --install` puts on a host and the Debian package CPack makes of
# it (cpack in the build tree, or scripts/package for a Release build).
# Relative destinations land under /usr in the package.

install(TARGETS kx-server RUNTIME DESTINATION sbin)
# The host tool through which the daemon makes and manages containers on LXD.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/vorn-lxc DESTINATION sbin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kx-server.service DESTINATION lib/systemd/system)

# The operators' console: whatever web/ holds when the package is made (read
# at install time, so files added later need no new configure), and the
# directory even while web/ is empty or missing.
install(DIRECTORY DESTINATION share/kx-server/web)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION share/kx-server/web OPTIONAL
        PATTERN ".*" EXCLUDE)

# The daemon's database, initial password and reset token; root only.
install(DIRECTORY DESTINATION /var/lib/kx-server
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The manual page, compressed as Debian keeps them: at most compression and
# without the source's name and time (gzip -n), so the package is the same
# whenever it is made.
set(kx_man_page ${CMAKE_BINARY_DIR}/man/kx-server.8)
add_custom_command(OUTPUT ${kx_man_page}.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/man/kx-server.8 ${kx_man_page}
                   COMMAND gzip -9nf ${kx_man_page}
                   DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/kx-server.8
                   VERBATIM)
add_custom_target(man_page ALL DEPENDS ${kx_man_page}.gz)
install(FILES ${kx_man_page}.gz DESTINATION share/man/man8)

set(kx_doc share/doc/kx-server)
# The README and every page of docs/ (the reference, the guides and the API's
# description), read at install time as web/ is.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${kx_doc})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${kx_doc}
        FILES_MATCHING PATTERN "*.md" PATTERN "api.json" PATTERN "kamailio" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/apache2/000-kx-server.conf DESTINATION ${kx_doc}/examples/apache2)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/kamailio DESTINATION ${kx_doc}/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/prometheus/prometheus.yml
              ${CMAKE_SOURCE_DIR}/packaging/prometheus/kx-server-alerts.yml
        DESTINATION ${kx_doc}/examples/prometheus)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kx-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kx-server developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-tenant PBX host daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "kx-server turns one Linux host into a multi-tenant PBX host: every tenant is an LXD system container running its own PBX. Operators use a WebSocket JSON protocol and provisioning systems an HTTP JSON API; the daemon keeps the host's firewall, Apache sites and SIP proxy dial plan in step with its tenants.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The shared libraries the binary links (the MariaDB client library and
# libsodium among them) come from dpkg-shlibdeps; these are the programs it
# drives.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "apache2, iptables")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kamailio, kamailio-mysql-modules")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lxd, lxcfs, tcpdump")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories made on the way (usr, usr/sbin, ...) must not follow the
# packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)
