# The installed form of the application: one self-contained application folder
# (the executable with the updater's module beside it, bin/open, resources/
# and the marker file that tells the updater "this is an installed application
# folder" and which version it holds), laid out in the build tree as
# app-folder/ without the marker: a build tree is never updated. `cmake
# --install` puts the folder and the marker under lib/tarnow-belfry/ with a
# launcher, a desktop entry and the icons; the `package` target (CPack) makes
# the update package, a .tar.gz whose one top folder is that folder, marker
# included. The package's signature covers the marker, so the version in it is
# the one the updater trusts.

set(TARNOW_APP_FOLDER ${CMAKE_BINARY_DIR}/app-folder)
set(TARNOW_APP_MARKER tarnow-belfry.app-folder)
# The marker alone in a folder of its own, which the install and the package
# add to the application folder.
set(TARNOW_APP_MARKER_DIR ${CMAKE_BINARY_DIR}/app-folder-marker)
configure_file(${CMAKE_SOURCE_DIR}/cmake/app-folder-marker ${TARNOW_APP_MARKER_DIR}/${TARNOW_APP_MARKER} @ONLY)
set(TARNOW_APP_FOLDER_STAMP ${CMAKE_BINARY_DIR}/app-folder.stamp)
file(GLOB_RECURSE APP_FOLDER_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
if(CMAKE_STRIP)
  # Debug information is for the build tree; the package stays small.
  set(APP_FOLDER_STRIP ${CMAKE_STRIP} --strip-debug ${TARNOW_APP_FOLDER}/tarnow-belfry
      ${TARNOW_APP_FOLDER}/$<TARGET_FILE_NAME:tarnow-belfry-update>)
else()
  set(APP_FOLDER_STRIP ${CMAKE_COMMAND} -E true)
endif()
add_custom_command(
  OUTPUT ${TARNOW_APP_FOLDER_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TARNOW_APP_FOLDER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TARNOW_APP_FOLDER}/bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarnow-belfry> ${TARNOW_APP_FOLDER}/tarnow-belfry
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarnow-belfry-update> ${TARNOW_APP_FOLDER}/
  COMMAND ${APP_FOLDER_STRIP}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/bin/open ${TARNOW_APP_FOLDER}/bin/open
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources ${TARNOW_APP_FOLDER}/resources
  COMMAND ${CMAKE_COMMAND} -E touch ${TARNOW_APP_FOLDER_STAMP}
  DEPENDS tarnow-belfry tarnow-belfry-update ${CMAKE_SOURCE_DIR}/src/platform/open ${APP_FOLDER_RESOURCES}
  COMMENT "Laying out the application folder"
  VERBATIM)
add_custom_target(app_folder ALL DEPENDS ${TARNOW_APP_FOLDER_STAMP})

install(DIRECTORY ${TARNOW_APP_FOLDER}/ DESTINATION lib/tarnow-belfry USE_SOURCE_PERMISSIONS)
install(FILES ${TARNOW_APP_MARKER_DIR}/${TARNOW_APP_MARKER} DESTINATION lib/tarnow-belfry)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/cmake/launcher.sh DESTINATION bin RENAME tarnow-belfry)
foreach(icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
          RENAME us.halvorix.tarnow.png)
endforeach()
# The desktop entry names the launcher by its absolute path, known only when
# installing (`--prefix` may change it).
install(CODE [[
  set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/us.halvorix.tarnow.desktop")
  message(STATUS "Installing: ${entry}")
  file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=Tarnow Belfry Ruvavaz
Comment=Linux sandboxes on this machine for AI agents
Exec=\"${CMAKE_INSTALL_PREFIX}/bin/tarnow-belfry\"
Icon=us.halvorix.tarnow
Terminal=false
Categories=Development;
StartupWMClass=tarnow-belfry
")
]])

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME tarnow-belfry)
set(CPACK_PACKAGE_VENDOR "Halvorix")
set(CPACK_PACKAGE_VERSION ${TARNOW_VERSION})
set(CPACK_PACKAGE_FILE_NAME "tarnow-belfry-${TARNOW_VERSION}-linux-x86_64")
# Only the application folder and its marker go into the package, as its one
# top folder.
set(CPACK_INSTALL_CMAKE_PROJECTS "")
set(CPACK_INSTALLED_DIRECTORIES "${TARNOW_APP_FOLDER};.;${TARNOW_APP_MARKER_DIR};.")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
