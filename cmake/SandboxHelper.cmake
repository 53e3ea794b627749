# The status helper that runs inside the command sandbox of the agent tools. It sits next to
# the program, where agent_tools::default_status_helper() looks for it.
if(NOT TARGET quillomar-sandbox-status)
  add_executable(quillomar-sandbox-status ${CMAKE_SOURCE_DIR}/tools/sandbox_status.cpp)
  set_target_properties(quillomar-sandbox-status PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
