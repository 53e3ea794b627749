# `format_check` fails when a C++ file of the project differs from .clang-format's layout;
# `format` rewrites them. Neither runs with the default build.
find_program(CLANG_FORMAT_EXECUTABLE NAMES clang-format clang-format-14)
if(CLANG_FORMAT_EXECUTABLE)
  file(GLOB_RECURSE QM_FORMAT_FILES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp
    ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.hpp
    ${CMAKE_SOURCE_DIR}/tools/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.hpp)
  add_custom_target(format_check
    COMMAND ${CLANG_FORMAT_EXECUTABLE} --dry-run -Werror ${QM_FORMAT_FILES}
    COMMENT "Checking the layout of the C++ files"
    VERBATIM)
  add_custom_target(format
    COMMAND ${CLANG_FORMAT_EXECUTABLE} -i ${QM_FORMAT_FILES}
    COMMENT "Laying out the C++ files"
    VERBATIM)
  # The test run checks the layout too, so a change that skips `format` fails CI.
  if(BUILD_TESTING)
    add_test(NAME format COMMAND ${CLANG_FORMAT_EXECUTABLE} --dry-run -Werror ${QM_FORMAT_FILES})
    set_tests_properties(format PROPERTIES LABELS unit)
  endif()
endif()
