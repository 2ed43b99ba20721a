# The Debian package: `cpack` in a build folder configured with -DCMAKE_INSTALL_PREFIX=/usr
# (scripts/package does both) packs what `cmake --install` puts in place, with the copyright and
# changelog every Debian package carries. The package's dependencies come from dpkg-shlibdeps;
# only what the program loads at run time without linking it is named here.
include(GNUInstallDirs)

set(VERBLY_PACKAGE_MAINTAINER "Verbly maintainers <packages@verbly.app>" CACHE STRING
    "Maintainer of the Debian package, \"Name <e-mail>\"")

# Debian wants the changelog compressed with gzip -9n (no name, no time stamp, the same bytes on
# every build).
set(_verbly_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/verbly)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
find_program(VERBLY_GZIP gzip REQUIRED)
execute_process(COMMAND ${VERBLY_GZIP} -9nf --keep ${CMAKE_BINARY_DIR}/packaging/changelog
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${_verbly_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME verbly)
set(CPACK_PACKAGE_VENDOR "Verbly")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VERBLY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "language-practice messenger with AI chat partners")
set(CPACK_PACKAGE_DESCRIPTION
    "Verbly is a messenger whose contacts are AI chat partners: each one texts with\n"
    "you in its language and at your level, and may write first when a chat has\n"
    "gone quiet. Any word of a message can be pointed at for its meaning and\n"
    "reading, selected text is translated in a floating panel, and English can be\n"
    "dictated. Verbly lives in the tray and comes forward with Ctrl+Shift+Space.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VERBLY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at run time when the keyring is first used, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
# Qt's platform, image, TLS and media plugins come with the Qt libraries the program links.
# Without these fonts Japanese, Chinese, Korean and Thai text draws as boxes; the English model
# is what dictation listens with; a keyring keeps the sign-in between runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-inter, fonts-noto-core, fonts-noto-cjk, fonts-thai-tlwg, fonts-noto-color-emoji, pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
