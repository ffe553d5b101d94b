# Debian packages of the install components, made with CPack (scripts/package-deb.sh):
#   libqvcore<major>   the shared library                               (component runtime)
#   libqvcore-dev      headers, link name, CMake package, pkg-config    (component dev)
#   qvcore-tools       the qvcore program                               (component tools)
# The runtime and tools packages depend on the system libraries they link, as dpkg-shlibdeps
# finds them; -dev and -tools depend on the runtime package of the same version, and -dev on the
# -dev packages its headers and pkg-config file need.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qvcore")
set(CPACK_PACKAGE_VENDOR "QVCore")
set(CPACK_PACKAGE_CONTACT "QVCore maintainers <qvcore@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The runtime package declares its shared library (a shlibs file), and dpkg-shlibdeps finds
# libqvcore itself, which the tools link, in the build tree (the dependency on it is the
# component dependency below).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libqvcore${PROJECT_VERSION_MAJOR}")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${PROJECT_DESCRIPTION} (shared library)")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libqvcore-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
set(CPACK_COMPONENT_DEV_DESCRIPTION "${PROJECT_DESCRIPTION} (headers, CMake package and pkg-config file)")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
# Headers include nlohmann/json (the CMake package finds it); pkg-config reads the private
# requirements of qvcore.pc for --cflags as well.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "nlohmann-json3-dev (>= 3.10), libsqlite3-dev, libicu-dev, libsystemd-dev, libssl-dev")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME "qvcore-tools")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION "utils")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "The qvcore program: demo and inspectors of a QVCore Library directory")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

include(CPack)
