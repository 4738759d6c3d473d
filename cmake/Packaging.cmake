# SPDX-License-Identifier: GPL-3.0-or-later
# Debian packages of the install tree: cpack -G DEB in the build folder makes
# one package for each install component.
#   kelvo-tools   (component tools): kelvo-upload, kelvo-history, kelvo-pkg,
#                 kelvo-devsim, their man pages and completions; no Qt and no
#                 desktop library, so a maintenance host needs nothing else.
#   kelvo-loader  (component loader, with KELVO_GUI): the window, its man
#                 page, desktop entries, metainfo, MIME type and icons; it
#                 depends on kelvo-tools of the same version, so that
#                 installing the loader brings everything it always has.
# Programs are stripped (their .comment and .note sections too) and the
# library dependencies are worked out by dpkg-shlibdeps. The freedesktop
# sounds come with libcanberra0, which depends on them.
set(KELVO_PACKAGE_COMPONENTS tools)
set(KELVO_PACKAGE_tools kelvo-tools)
set(KELVO_PACKAGE_loader kelvo-loader)
if(KELVO_GUI)
  list(APPEND KELVO_PACKAGE_COMPONENTS loader)
endif()

set(CPACK_PACKAGE_NAME kelvo-loader)
set(CPACK_PACKAGE_VENDOR Velquor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis; an empty
# summary keeps CPack from putting the project's before it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PROJECT_HOMEPAGE_URL})
set(CPACK_PACKAGE_CONTACT "Kelvo Loader developers <${KELVO_BUG_ADDRESS}>")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackageStrip.cmake)
set(CPACK_COMPONENTS_ALL ${KELVO_PACKAGE_COMPONENTS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvo-loader)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kelvo-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for Velquor Kelvo v3 firmware uploads
kelvo-upload sends one firmware package (*.upg) to many Velquor Kelvo v3
network devices at once, over the devices' stop-and-wait UDP block
protocol, and records every run in an upload history that kelvo-history
shows; rollout options skip devices that have the image, send to canaries
first and stop after a budget of failures. kelvo-pkg builds and inspects
packages; kelvo-devsim stands in for a device on the local machine.
.
These tools need no desktop: this package is what a maintenance host
needs. The window is in the package kelvo-loader.")

set(CPACK_DEBIAN_LOADER_PACKAGE_NAME kelvo-loader)
set(CPACK_DEBIAN_LOADER_DESCRIPTION "firmware loader for Velquor Kelvo v3 devices
Kelvo Loader sends a firmware package (*.upg) to a Velquor Kelvo v3
network device over the device's stop-and-wait UDP block protocol. The
window lists the packages of the folder it starts in; 'Open with Kelvo
Loader' on a package lists that package's folder.
.
The command-line tools (kelvo-upload, kelvo-history, kelvo-pkg and
kelvo-devsim) come with the package kelvo-tools, which this one depends
on.")
set(CPACK_DEBIAN_LOADER_PACKAGE_DEPENDS "kelvo-tools (= ${PROJECT_VERSION})")
# The window on a Wayland desktop needs Qt's Wayland platform plugin; on X11
# it runs without it. The tools recommend nothing.
set(CPACK_DEBIAN_LOADER_PACKAGE_RECOMMENDS qt6-wayland)

include(CPack)
