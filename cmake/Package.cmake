# The Debian package, made in the build tree with `cpack -G DEB`.
# Its dependencies are those dpkg-shlibdeps finds for the program's libraries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvix)
set(CPACK_PACKAGE_CONTACT "Quorvix maintainers <maintainers@quorvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen and camera recorder with a Chinese interface")
set(CPACK_PACKAGE_DESCRIPTION
  "Quorvix records the whole screen, a picked region of it or a camera, together with \
the microphone and/or the sound the computer plays, into one AVI file per recording \
(MPEG-4 video and MP3 sound).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pactl is what the help guide tells the user to run when there is no stereo
# mix; xdg-user-dir names the videos folder; xdg-open shows it in the file
# manager; the interface is Chinese, and with Qt's translations so are the
# toolkit's own buttons and dialogs. On a Wayland session the screen comes
# only through the desktop portal (PipeWire itself is a library dependency),
# and Qt draws native windows there with its Wayland platform.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pulseaudio-utils, xdg-user-dirs, xdg-utils, fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n, xdg-desktop-portal, qt6-wayland")
include(CPack)
