# Two test copies of the program for the update scenario (tests/e2e/update_install_test.cpp):
# the program's own sources and libraries, with a configuration that trusts a signing key made
# in this build folder instead of the release key, in two versions, so that a test can install
# one, offer the other and tell which one runs. They are never installed and never run by
# `make run`. Included from tests/CMakeLists.txt once e2e_tests exists.
find_program(MINISIGN_EXECUTABLE minisign REQUIRED)
set(QM_E2E_KEY_DIR ${CMAKE_BINARY_DIR}/e2e-update-key)
if(NOT EXISTS ${QM_E2E_KEY_DIR}/key.sec OR NOT EXISTS ${QM_E2E_KEY_DIR}/key.pub)
  file(MAKE_DIRECTORY ${QM_E2E_KEY_DIR})
  execute_process(
    COMMAND ${MINISIGN_EXECUTABLE} -G -f -W -p ${QM_E2E_KEY_DIR}/key.pub -s ${QM_E2E_KEY_DIR}/key.sec
    RESULT_VARIABLE qm_rc OUTPUT_QUIET ERROR_VARIABLE qm_err)
  if(NOT qm_rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test signing key: ${qm_err}")
  endif()
endif()
# The key line (the second line of the key file) is a form the updater takes.
file(STRINGS ${QM_E2E_KEY_DIR}/key.pub qm_key_lines)
list(GET qm_key_lines 1 qm_e2e_pubkey)

math(EXPR qm_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(qm_version_current ${PROJECT_VERSION})
set(qm_version_next ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${qm_next_patch})
# A loopback address that refuses connections: a test names the real one in QUILLOMAR_UPDATE_URL.
set(qm_e2e_endpoint "https://127.0.0.1:9/rorovad/latest.json?v={{current_version}}")

foreach(which current next)
  set(qm_config ${CMAKE_BINARY_DIR}/generated/e2e/${which}_config.cpp)
  qm_compiled_config(${qm_config} "${qm_version_${which}}" "${qm_e2e_endpoint}" "${qm_e2e_pubkey}")
  # The object comes before the libraries, so the linker takes its configuration and never
  # the library's own.
  add_executable(quillomar-e2e-${which} ${CMAKE_SOURCE_DIR}/src/main.cpp ${qm_config})
  target_link_libraries(quillomar-e2e-${which} PRIVATE quillomar_lib)
  add_dependencies(e2e_tests quillomar-e2e-${which})
endforeach()

target_compile_definitions(e2e_tests PRIVATE
  QM_E2E_APP_CURRENT="$<TARGET_FILE:quillomar-e2e-current>"
  QM_E2E_APP_NEXT="$<TARGET_FILE:quillomar-e2e-next>"
  QM_E2E_VERSION_CURRENT="${qm_version_current}"
  QM_E2E_VERSION_NEXT="${qm_version_next}"
  QM_E2E_UPDATE_KEY="${QM_E2E_KEY_DIR}/key.sec")
