# Install rules and the Debian package.
#
# `cmake --install` places the relay, the documentation and the example
# configurations under the prefix (bin/, share/doc/corvane-relay/). The Debian
# package adds the system's part: the systemd unit and
# /etc/corvane-relay/relay.yaml as a configuration file. That part is a
# component of its own, left out of a plain install, because its paths are the
# package's (/usr/bin, /etc) whatever prefix the build was configured with.
include(GNUInstallDirs)

# Installing needs the relay built, not every target (tests, the load tool):
# cpack runs the install step, and a package is made from a build that has
# the relay already.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS corvane-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
# The operator's guide links its alerting rules as a file beside it.
install(FILES README.md docs/operations.md docs/relay-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT relay)
# RuvazIvConfig.json is the Windows service host's configuration: it ships in the Windows package only.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT relay
        PATTERN "RuvazIvConfig.json" EXCLUDE)

# Not readable by all: it may hold the relay password. The package's
# postinst gives it to root:corvane-relay (0640), and the relay, running as
# corvane-relay, reads it in place, so that a reload sees an edited file.
install(FILES examples/relay.yaml DESTINATION /etc/corvane-relay
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES packaging/corvane-relay.service DESTINATION lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)

set(RELAY_PACKAGE_MAINTAINER "corvane-relay maintainers <maintainers@corvane-relay.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-relay)
set(CPACK_PACKAGE_VENDOR corvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP relay of remote-desktop streams")
set(CPACK_PACKAGE_DESCRIPTION
    "Both parties of a remote-desktop session connect to the relay and name a token that a backend posted; the relay copies their bytes between them. One TCP port serves the HTTP interface (tokens, connection test, metrics, password check) and the relayed connections, plain or TLS. Runs as a systemd service configured in /etc/corvane-relay/relay.yaml.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Both components in one package: the relay and its system integration.
set(CPACK_COMPONENTS_ALL relay debian)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RELAY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries' packages come from dpkg-shlibdeps; the maintainer scripts
# use deb-systemd-helper and deb-systemd-invoke, and adduser for the relay's
# system user; the unit's reload sends its signal with /bin/kill.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers, adduser, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
