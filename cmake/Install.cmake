# "cmake --install <build> [--prefix DIR]": each daemon in a folder of its own under the prefix
# (DIR/tagsrvd/tagsrvd, DIR/dispsrvd/dispsrvd), since a daemon takes its relative paths (its
# configuration file, keys, key cache, traces) from its own folder; their systemd units in
# DIR/lib/systemd/system, naming the folders under the prefix given at install time; the user
# documentation in DIR/share/doc/vorn.
foreach(_daemon tagsrvd dispsrvd)
  if(NOT TARGET ${_daemon})
    continue()
  endif()
  install(TARGETS ${_daemon} RUNTIME DESTINATION ${_daemon})
  install(CODE "
    set(VORN_DIR \"\${CMAKE_INSTALL_PREFIX}/${_daemon}\")
    set(VORN_DOC \"\${CMAKE_INSTALL_PREFIX}/share/doc/vorn/README.md\")
    set(_unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${_daemon}.service\")
    message(STATUS \"Installing: \${_unit}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/${_daemon}.service.in\" \"\${_unit}\" @ONLY)
  ")
endforeach()
install(FILES README.md DESTINATION share/doc/vorn)
install(DIRECTORY docs/ DESTINATION share/doc/vorn/docs)
