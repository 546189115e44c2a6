# End-to-end tests of the rendezvous client, the announced controller and connecting by ID
# against the real tervalon-server program, which each test starts on 127.0.0.1.
file(GLOB session_rendezvous_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/rendezvous/*.cpp)
if(session_rendezvous_tests AND EXISTS ${CMAKE_SOURCE_DIR}/apps/server/CMakeLists.txt)
  tervalon_test(session_rendezvous_tests LABEL loopback SOURCES ${session_rendezvous_tests}
    DEPS tervalon_session tervalon_session_testing tervalon_server_testing tervalon_config
      PkgConfig::SODIUM TIMEOUT 300)
  add_dependencies(session_rendezvous_tests tervalon-server)
  target_compile_definitions(session_rendezvous_tests PRIVATE
    TERVALON_SERVER_PROGRAM="$<TARGET_FILE:tervalon-server>")
endif()
