# The operator's zip of the Windows programs, made with them by every build of
# the windows preset: one folder, CorvaneRelay, laid out as the installation
# directory that docs/service-host.md describes:
#   CorvaneRelay/corvane-relay-windows-amd64.exe
#   CorvaneRelay/relay-service-host.exe
#   CorvaneRelay/RuvazIvConfig.json     the example configuration, to edit
#   CorvaneRelay/service-host.md        how to install and run them
set(WINDOWS_PACKAGE_ZIP ${CMAKE_BINARY_DIR}/corvane-relay-windows-amd64.zip)
set(_windows_package_stage ${CMAKE_BINARY_DIR}/package)
set(_windows_package_documents
  ${PROJECT_SOURCE_DIR}/examples/RuvazIvConfig.json
  ${PROJECT_SOURCE_DIR}/docs/service-host.md)
add_custom_command(OUTPUT ${WINDOWS_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_windows_package_stage} ${WINDOWS_PACKAGE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_windows_package_stage}/CorvaneRelay
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvane-relay> $<TARGET_FILE:relay-service-host>
    ${_windows_package_documents} ${_windows_package_stage}/CorvaneRelay/
  COMMAND ${CMAKE_COMMAND} -E chdir ${_windows_package_stage}
    ${CMAKE_COMMAND} -E tar cf ${WINDOWS_PACKAGE_ZIP} --format=zip CorvaneRelay
  DEPENDS corvane-relay relay-service-host ${_windows_package_documents}
  COMMENT "Packing corvane-relay-windows-amd64.zip"
  VERBATIM)
add_custom_target(windows-package ALL DEPENDS ${WINDOWS_PACKAGE_ZIP})
