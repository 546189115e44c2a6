# Clipboard synchronisation, voice and recording control: the device layers they stand on, and
# what their tests need beyond the session's own test helpers.
pkg_check_modules(SESSION_OPUS REQUIRED IMPORTED_TARGET opus)
target_link_libraries(tervalon_session PUBLIC tervalon_audio tervalon_record tervalon_clipboard
                      PRIVATE PkgConfig::SESSION_OPUS)
foreach(t session_unit_tests session_loopback_tests)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE tervalon_codec tervalon_transport_testing)
  endif()
endforeach()

# A whole session with the host inside a headless GNOME Wayland session.
file(GLOB session_wayland_tests CONFIGURE_DEPENDS tests/wayland/*.cpp)
tervalon_program_test(session_wayland_tests LABEL wayland
  SOURCES ${session_wayland_tests}
  DEPS tervalon_session tervalon_input tervalon_wayland_testing)
