# SPDX-License-Identifier: GPL-3.0-or-later
# A Debian package of the install tree: cpack -G DEB in the build folder.
# Programs are stripped (their .comment and .note sections too) and the
# library dependencies are worked out by dpkg-shlibdeps. The freedesktop
# sounds come with libcanberra0, which depends on them.
set(CPACK_PACKAGE_NAME kelvo-loader)
set(CPACK_PACKAGE_VENDOR Velquor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for Velquor Kelvo v3 devices")
set(CPACK_PACKAGE_DESCRIPTION "Kelvo Loader sends a firmware package (*.upg) to a Velquor Kelvo v3
network device over the device's stop-and-wait UDP block protocol. The
window lists the packages of the folder it starts in; 'Open with Kelvo
Loader' on a package lists that package's folder.
.
The command-line tools kelvo-pkg and kelvo-devsim build and inspect
packages and stand in for a device on the local machine; kelvo-upload
sends one package to many devices at once, on the window's own engine,
and records every run in an upload history that kelvo-history shows.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_CONTACT "Kelvo Loader developers <${KELVO_BUG_ADDRESS}>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStrip.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window on a Wayland desktop needs Qt's Wayland platform plugin; on X11
# it runs without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-wayland)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
