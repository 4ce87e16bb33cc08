# One seat as a Debian package (cpack -G DEB): the installation tree under
# /opt/examclient, the kiosk X session, examclient-setup, and the seat user
# (examseat) made by the maintainer scripts. Included last from the top level.
set(EC_PKG_ROOT opt/examclient)
set(EC_PKG_STAGE ${CMAKE_BINARY_DIR}/packaging)

# The shipped configuration: the one in config/bin, with the lock on.
file(READ ${CMAKE_SOURCE_DIR}/config/bin/ExamClient.config seat_cfg)
string(REPLACE "<isSuperLock>0</isSuperLock>" "<isSuperLock>1</isSuperLock>" seat_cfg "${seat_cfg}")
file(WRITE ${EC_PKG_STAGE}/ExamClient.config "${seat_cfg}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/bin/ExamClient.config)
# Links into the system: the archive tool, and the set-up command on the PATH.
# The installed seat names the 7-Zip command, not the file behind it: an
# upgrade of Debian's 7-Zip may move its tool, never the command.
file(CREATE_LINK /usr/bin/7za ${EC_PKG_STAGE}/7za SYMBOLIC)
file(CREATE_LINK /${EC_PKG_ROOT}/bin/examclient-setup ${EC_PKG_STAGE}/examclient-setup SYMBOLIC)

install(TARGETS ExamClient examclient-close examclient-verify examclient-setup Ftp_C
        RUNTIME DESTINATION ${EC_PKG_ROOT}/bin)
install(TARGETS kernel2 RUNTIME DESTINATION ${EC_PKG_ROOT}/kernel)
install(TARGETS sndUtil chnUtil LIBRARY DESTINATION ${EC_PKG_ROOT}/kernel)
install(FILES ${EC_PKG_STAGE}/ExamClient.config ${CMAKE_SOURCE_DIR}/config/bin/LogCfg.ini
              ${CMAKE_CURRENT_LIST_DIR}/SeatLock.ini ${EC_PKG_STAGE}/7za
        DESTINATION ${EC_PKG_ROOT}/bin)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/examseat-session DESTINATION ${EC_PKG_ROOT}/bin)
install(FILES ${CMAKE_BINARY_DIR}/platform/sndutil/sndUtil.ini DESTINATION ${EC_PKG_ROOT}/kernel)
install(FILES ${EC_SEAT_KERNEL}/virtual_mic.wav DESTINATION ${EC_PKG_ROOT}/kernel OPTIONAL)
install(DIRECTORY ${EC_SEAT_DIR}/modules/ DESTINATION ${EC_PKG_ROOT}/modules)
install(DIRECTORY ${EC_SEAT_DIR}/theme/ DESTINATION ${EC_PKG_ROOT}/theme)
install(FILES ${EC_SEAT_DIR}/examdata/Default_Paper.oee DESTINATION ${EC_PKG_ROOT}/examdata)
foreach(d log temp plguins kernel/log)
    install(DIRECTORY DESTINATION ${EC_PKG_ROOT}/${d})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/openbox-rc.xml DESTINATION ${EC_PKG_ROOT}/share/openbox RENAME rc.xml)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/examclient.desktop DESTINATION usr/share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/examseat.desktop DESTINATION usr/share/xsessions)
install(FILES ${EC_PKG_STAGE}/examclient-setup DESTINATION usr/bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME examclient)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Exam seat client for computer-based oral English exams")
set(CPACK_PACKAGE_DESCRIPTION "One seat of an exam room: the full-screen exam client with its pages, \
theme, scoring kernel and sound library, locked down in an X session of its own.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Seat client maintainers <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# gzip: fast to build and read; the tree is mostly already-compressed media.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# Libraries from what the binaries link (dpkg-shlibdeps); the rest is what
# runs beside them: the archive tool, the browser's helper process and the X
# platform plugin, the speech model, the keyboard rules, the session's window
# manager, CJK fonts for the window, adduser for the seat user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${EC_SEAT_KERNEL})
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "p7zip-full, qt6-qpa-plugins, pocketsphinx-en-us, xkb-data, openbox, fonts-wqy-microhei, adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
