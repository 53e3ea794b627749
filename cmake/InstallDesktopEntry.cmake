# Run by `cmake --install`: writes the user's desktop entry for the installed bundle.
# QM_BUNDLE_ID, QM_BUNDLE_DIR and QM_DESKTOP_TEMPLATE come from cmake/Install.cmake.
set(qm_bundle "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QM_BUNDLE_DIR}")
if(DEFINED ENV{XDG_DATA_HOME} AND IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
  set(qm_apps "$ENV{XDG_DATA_HOME}/applications")
else()
  set(qm_apps "$ENV{HOME}/.local/share/applications")
endif()

# Exec= takes the path in double quotes, with \ " ` $ escaped by a backslash.
set(qm_exec "${qm_bundle}/bin/quillomar")
foreach(c "\\" "\"" "`" "$")
  string(REPLACE "${c}" "\\${c}" qm_exec "${qm_exec}")
endforeach()

file(READ "${QM_DESKTOP_TEMPLATE}" qm_entry)
string(REPLACE "@EXEC@" "\"${qm_exec}\"" qm_entry "${qm_entry}")
# The icon goes into the user's hicolor theme, so launchers find it by name in every size.
if(DEFINED ENV{XDG_DATA_HOME} AND IS_ABSOLUTE "$ENV{XDG_DATA_HOME}")
  set(qm_icons "$ENV{XDG_DATA_HOME}/icons/hicolor")
else()
  set(qm_icons "$ENV{HOME}/.local/share/icons/hicolor")
endif()
file(GLOB qm_sizes RELATIVE "${qm_bundle}/share/icons/hicolor" "${qm_bundle}/share/icons/hicolor/*")
foreach(qm_size IN LISTS qm_sizes)
  file(COPY "${qm_bundle}/share/icons/hicolor/${qm_size}/apps/${QM_BUNDLE_ID}.png"
       DESTINATION "${qm_icons}/${qm_size}/apps")
endforeach()
find_program(qm_icon_cache gtk-update-icon-cache)
if(qm_icon_cache AND EXISTS "${qm_icons}/index.theme")
  execute_process(COMMAND "${qm_icon_cache}" -q -t "${qm_icons}" OUTPUT_QUIET ERROR_QUIET)
endif()
if(qm_sizes)
  string(REPLACE "@ICON@" "${QM_BUNDLE_ID}" qm_entry "${qm_entry}")
else()
  string(REPLACE "@ICON@" "${qm_bundle}/share/icons/quillomar.png" qm_entry "${qm_entry}")
endif()
file(MAKE_DIRECTORY "${qm_apps}")
file(WRITE "${qm_apps}/${QM_BUNDLE_ID}.desktop" "${qm_entry}")
message(STATUS "Desktop entry: ${qm_apps}/${QM_BUNDLE_ID}.desktop")

# The entry is D-Bus activatable: launchers hand links over the session bus, never on a
# command line other processes can read. The bus starts the app from this service file.
get_filename_component(qm_services "${qm_apps}/../dbus-1/services" ABSOLUTE)
get_filename_component(qm_templates "${QM_DESKTOP_TEMPLATE}" DIRECTORY)
file(READ "${qm_templates}/${QM_BUNDLE_ID}.service.in" qm_service)
string(REPLACE "@EXEC@" "\"${qm_exec}\"" qm_service "${qm_service}")
file(MAKE_DIRECTORY "${qm_services}")
file(WRITE "${qm_services}/${QM_BUNDLE_ID}.service" "${qm_service}")

# quillomar:// links open the installed app.
find_program(qm_update_db update-desktop-database)
if(qm_update_db)
  execute_process(COMMAND "${qm_update_db}" "${qm_apps}" OUTPUT_QUIET ERROR_QUIET)
endif()
find_program(qm_xdg_mime xdg-mime)
if(qm_xdg_mime)
  execute_process(COMMAND "${qm_xdg_mime}" default "${QM_BUNDLE_ID}.desktop" x-scheme-handler/quillomar
                  OUTPUT_QUIET ERROR_QUIET)
endif()
