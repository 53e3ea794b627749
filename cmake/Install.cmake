# The installed app: one folder that holds all of it, so that an update can replace it whole.
#
#   <prefix>/quillomar/bin/quillomar              the program (pages and scripts are compiled in)
#   <prefix>/quillomar/share/icons/quillomar.png  the icon, and share/icons/hicolor/ in theme sizes
#   <prefix>/quillomar/quillomar-bundle.json      marker: only a folder with it is updated in place
#
# `cmake --install build` puts it under ~/.local/opt by default and writes a desktop entry
# for the user (component "desktop-entry"); scripts/package.sh installs only the component
# "bundle" into a temporary prefix and packs it. Included at the end of the root CMakeLists.txt.

# The updater unpacks update packages with libarchive.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(quillomar_modules PUBLIC PkgConfig::LIBARCHIVE)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local/opt" CACHE PATH "Install prefix: the app goes into <prefix>/quillomar" FORCE)
endif()

set(QM_BUNDLE_DIR quillomar)
file(WRITE ${CMAKE_BINARY_DIR}/bundle/quillomar-bundle.json
     "{\"name\":\"Quillomar\",\"version\":\"${PROJECT_VERSION}\"}\n")

install(TARGETS quillomar RUNTIME DESTINATION ${QM_BUNDLE_DIR}/bin COMPONENT bundle)
install(FILES ${CMAKE_SOURCE_DIR}/config/icons/icon.png
        DESTINATION ${QM_BUNDLE_DIR}/share/icons RENAME quillomar.png COMPONENT bundle)
# The same icon in the theme sizes; the desktop entry copies them into the user's hicolor theme.
foreach(qm_icon "32x32:32x32.png" "128x128:128x128.png" "256x256:128x128@2x.png" "512x512:icon.png")
  string(REPLACE ":" ";" qm_icon "${qm_icon}")
  list(GET qm_icon 0 qm_size)
  list(GET qm_icon 1 qm_file)
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${qm_file}
          DESTINATION ${QM_BUNDLE_DIR}/share/icons/hicolor/${qm_size}/apps RENAME ${QUILLOMAR_BUNDLE_ID}.png
          COMPONENT bundle)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/bundle/quillomar-bundle.json DESTINATION ${QM_BUNDLE_DIR} COMPONENT bundle)

# The desktop entry lives with the user's other entries and points into the bundle, whose
# path stays the same across updates. It opens quillomar:// links too.
install(CODE "set(QM_BUNDLE_ID \"${QUILLOMAR_BUNDLE_ID}\")
  set(QM_BUNDLE_DIR \"${QM_BUNDLE_DIR}\")
  set(QM_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/config/linux/app.quillomar.client.desktop.in\")"
        COMPONENT desktop-entry)
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake COMPONENT desktop-entry)
