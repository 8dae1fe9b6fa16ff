# SPDX-License-Identifier: MIT
# cpack -G DEB builds a Debian package of everything installed.
set(CPACK_PACKAGE_NAME vardelin)
set(CPACK_PACKAGE_VENDOR "Tovanel")
set(CPACK_PACKAGE_CONTACT "Vardelin maintainers <suggestions@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "protect a file with a password (Chinese interface)")
set(CPACK_PACKAGE_DESCRIPTION [=[
Vardelin turns a file into an encrypted file under a password, and turns it
back after checking that the file is one of its own, that the password is
right and that not a byte was altered. Its window is in Chinese; the same
work is done on the command line by vardelin-cli, for scripts and machines
without a display.

The key is derived from the password with Argon2id (libsodium) and the
contents are encrypted with ChaCha20-Poly1305 in authenticated chunks of
64 KiB. The destination is written whole or not at all, so a failure or an
interruption never leaves a damaged file behind.

File managers recognise encrypted files (application/x-vardelin) and open
them with Vardelin. In the right-click menus of Dolphin, Nemo, Thunar
(Send To), PCManFM-Qt, Caja, and Files with python3-nautilus, Vardelin
encrypts the files and folders selected, or decrypts them. The file format
is described byte for byte in
/usr/share/doc/vardelin/FORMAT.md.

/usr/share/vardelin/vardelin.html is a self-contained offline page that
encrypts and decrypts the same files in a web browser, for computers where
Vardelin is not installed.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The window needs Qt's platform plugins, which no linked library names, a
# font with Chinese characters, and Qt's translations for its own texts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei, qt6-qpa-plugins, qt6-translations-l10n, libacl1")
# The Files (Nautilus) menu needs nautilus-python; Recommends would bring
# Python and Nautilus's libraries onto KDE and Xfce systems too.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-nautilus")
# Folders as Debian expects them, whatever the umask of whoever packs.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Without dpkg-shlibdeps CPack quietly leaves the library dependencies out;
# this makes it stop instead.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingChecks.cmake)
include(CPack)
