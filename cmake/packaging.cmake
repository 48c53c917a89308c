# `cpack --config BUILD/CPackConfig.cmake` (scripts/package.sh does it for a Release build):
# a Debian package of what the install() rules above install, under /usr:
#
#   quorvane-vision_<project version>_<dpkg architecture>.deb
#     usr/bin/quorvane-vision, usr/bin/qvenc,
#     usr/share/applications/in.quorvane.vision.desktop,
#     usr/share/icons/hicolor/256x256/apps/in.quorvane.vision.png
#
# Depends is worked out by dpkg-shlibdeps (dpkg-dev) from the libraries the two programs link,
# so it follows whatever libvips, Tesseract, WebKitGTK... the build machine's release has. The
# menu and icon caches are refreshed by the triggers of desktop-file-utils and
# hicolor-icon-theme; the package needs no maintainer scripts.

set(QV_PACKAGE_MAINTAINER "Quorvane Vision maintainers <maintainers@quorvane.in>" CACHE STRING
    "Maintainer field of the Debian package (Name <address>)")

# The architecture dpkg installs for; the file name carries it too.
find_program(QV_DPKG dpkg)
set(QV_DEB_ARCHITECTURE amd64)
if(QV_DPKG)
  execute_process(COMMAND ${QV_DPKG} --print-architecture
                  OUTPUT_VARIABLE QV_DEB_ARCHITECTURE_FOUND
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE QV_DPKG_RESULT)
  if(QV_DPKG_RESULT EQUAL 0 AND QV_DEB_ARCHITECTURE_FOUND)
    set(QV_DEB_ARCHITECTURE ${QV_DEB_ARCHITECTURE_FOUND})
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-vision)
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs lose their symbols in the package only; the build's own copies keep them.
set(CPACK_STRIP_FILES ON)
# Folders made while staging get 0755 whatever the umask of the one running cpack.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "scanning station for photographed exam answer booklets")
# Debian wants the long description in lines of under 80 columns; CPack keeps these breaks.
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvane Vision watches the folder where a document camera saves
photographed pages of handwritten answer booklets, groups the pages into
booklets, names them (barcode, roll number, typed name or a running
sequence), and writes each booklet as one A4 PDF or as a file encrypted
for the receiving organisation, with CSV logs and a local SQLite database.
When the operator asks, it uploads finished booklets to the
organisation's server.

The package holds the station (quorvane-vision, with its operator page
built in), its menu entry and icon, and qvenc, the receiving
organisation's tool that makes key pairs and opens encrypted booklets.")

set(CPACK_DEBIAN_PACKAGE_NAME quorvane-vision)
set(CPACK_DEBIAN_FILE_NAME "quorvane-vision_${PROJECT_VERSION}_${QV_DEB_ARCHITECTURE}.deb")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QV_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Reading roll numbers needs Tesseract's English data, and pairing and sync need a Secret
# Service to keep the organisation's API key in; the station starts without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr-eng, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
