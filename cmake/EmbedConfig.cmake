# Compiles the application configuration into quillomar_modules: the build settings of the
# deployment and the capability files become one generated source, so nothing is read at
# run time. Included after quillomar_modules is defined.

# The service host (without "www.") names the two remote URL patterns of the capabilities.
if(NOT QUILLOMAR_PRODUCTION_URL MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/:?#@]+)")
  message(FATAL_ERROR "QUILLOMAR_PRODUCTION_URL has no host: ${QUILLOMAR_PRODUCTION_URL}")
endif()
string(TOLOWER "${CMAKE_MATCH_1}" QM_SERVICE_HOST)
string(REGEX REPLACE "^www\\." "" QM_SERVICE_HOST "${QM_SERVICE_HOST}")

file(GLOB QM_CAPABILITY_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config/capabilities/*.json)
list(SORT QM_CAPABILITY_FILES)
set(QM_CAPABILITY_ENTRIES "")
foreach(cap_file IN LISTS QM_CAPABILITY_FILES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cap_file})
  file(READ ${cap_file} cap_text)
  string(CONFIGURE "${cap_text}" cap_text @ONLY)
  if(cap_text MATCHES "\\)qmcap\"")
    message(FATAL_ERROR "${cap_file} contains the raw-string delimiter )qmcap\"")
  endif()
  get_filename_component(cap_name ${cap_file} NAME)
  string(APPEND QM_CAPABILITY_ENTRIES "    {\"${cap_name}\", R\"qmcap(${cap_text})qmcap\"},\n")
endforeach()

# qm_compiled_config(OUTPUT VERSION ENDPOINT PUBKEY): writes the configuration source with
# these three deployment settings (the others are the build's). The test copies of the program
# (tests/e2e/UpdateApps.cmake) get one each.
function(qm_compiled_config output QUILLOMAR_APP_VERSION QUILLOMAR_UPDATE_ENDPOINT QUILLOMAR_UPDATER_PUBKEY)
  foreach(setting QUILLOMAR_APP_VERSION QUILLOMAR_UPDATE_ENDPOINT QUILLOMAR_UPDATER_PUBKEY QUILLOMAR_MAKER QM_SERVICE_HOST)
    if(${setting} MATCHES "\\)qmcfg\"")
      message(FATAL_ERROR "${setting} contains the raw-string delimiter )qmcfg\"")
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/compiled_config.cpp.in ${output} @ONLY)
endfunction()

qm_compiled_config(${CMAKE_BINARY_DIR}/generated/config/compiled_config.cpp
                   "${PROJECT_VERSION}" "${QUILLOMAR_UPDATE_ENDPOINT}" "${QUILLOMAR_UPDATER_PUBKEY}")
target_sources(quillomar_modules PRIVATE ${CMAKE_BINARY_DIR}/generated/config/compiled_config.cpp)
