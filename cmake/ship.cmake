# The shipped form of the tool: release settings, the install layout, and the
# tests that check the manual page and the output documents.
#
# Install layout (cmake --install BUILD --prefix DIR):
#   DIR/bin/fsops                 the tool
#   DIR/share/man/man1/fsops.1    its manual page
#   DIR/share/fsops/schema/*.json the JSON Schemas of its documents
#
# The release build (CMAKE_BUILD_TYPE Release, the default) is optimised by
# CMake's Release flags, stripped, and on Linux carries the C++ runtime inside
# the binary so that it runs where no libstdc++ is installed. The macOS target
# version is set before project() in CMakeLists.txt; the check below only
# keeps it from being lowered or raised by accident.

include(GNUInstallDirs)

set(fsops_is_release "$<CONFIG:Release>")

if(APPLE)
  if(NOT CMAKE_OSX_DEPLOYMENT_TARGET STREQUAL "10.13")
    message(WARNING "fsops ships for macOS 10.13; CMAKE_OSX_DEPLOYMENT_TARGET is '${CMAKE_OSX_DEPLOYMENT_TARGET}'")
  endif()
else()
  # Strip at link time, so build/fsops (scripts/run.sh) is the shipped binary.
  target_link_options(fsops PRIVATE "$<${fsops_is_release}:-s>")
endif()

# The sanitizers bring their own runtime, which does not mix with a static C++
# runtime; sanitized builds keep the shared one whatever their build type.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT FSOPS_SANITIZE)
  target_link_options(fsops PRIVATE "$<${fsops_is_release}:-static-libstdc++;-static-libgcc>")
endif()

# Identity: the Info.plist that macOS code signing takes the identifier from
# (written here once, from cmake/Info.plist.in, for the build and for the
# checks), and on Linux the version as a plain string. An application that
# ships the tool sets its own identifier.
set(FSOPS_BUNDLE_ID "org.fsops.fsops" CACHE STRING "CFBundleIdentifier of the tool's Info.plist (macOS)")
if(NOT FSOPS_BUNDLE_ID MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "FSOPS_BUNDLE_ID '${FSOPS_BUNDLE_ID}' may hold only letters, digits, '.' and '-'")
endif()
set(FSOPS_INFO_PLIST "${CMAKE_CURRENT_BINARY_DIR}/Info.plist")
if(FSOPS_INFO_PLIST MATCHES "[\"\\\\]")
  message(FATAL_ERROR "the build directory's path may not hold a quote or a backslash: ${FSOPS_INFO_PLIST}")
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/Info.plist.in" "${FSOPS_INFO_PLIST}" @ONLY)
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/identity.cpp.in" "${CMAKE_CURRENT_BINARY_DIR}/identity.cpp" @ONLY)
target_sources(fsops PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/identity.cpp")
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/identity.cpp" PROPERTIES OBJECT_DEPENDS "${FSOPS_INFO_PLIST}")

install(TARGETS fsops RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/docs/fsops.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
file(GLOB fsops_schemas CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/docs/schema/*.json")
install(FILES ${fsops_schemas} DESTINATION "${CMAKE_INSTALL_DATADIR}/fsops/schema")

# A Release install is stripped also where the linker was not asked to strip
# (macOS), and whether or not --strip is given.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Release\")
      set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:fsops>\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${installed}\" RESULT_VARIABLE strip_status)
      if(NOT strip_status EQUAL 0)
        message(FATAL_ERROR \"stripping \${installed} failed: \${strip_status}\")
      endif()
    endif()
  ")
elseif(APPLE)
  message(WARNING "no strip tool found: a Release install of fsops will not be stripped")
endif()

if(FSOPS_TESTS)
  # Debian's python, which has python3-jsonschema; the interpreter first on
  # PATH may be another one without it.
  set(FSOPS_SYSTEM_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with the jsonschema module, for the document tests")

  add_test(NAME ship.manpage
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/manpage_check.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/docs/fsops.1" "$<TARGET_FILE:fsops>")
  add_test(NAME ship.identity
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/binary_check.py" identity
            --plist "${FSOPS_INFO_PLIST}" --version "${PROJECT_VERSION}" "$<TARGET_FILE:fsops>")
  # The signature checker, on small images signed soundly and with each fault.
  add_test(NAME ship.signature
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/signature_check_test.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/binary_check.py")
  # The Mac release's identity and notarization checks, over stand-ins for Apple's tools.
  add_test(NAME ship.notary
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/notary_test.py"
            "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ship.private_dir
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/private_dir_test.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/scripts/deps.sh")
  add_test(NAME ship.package_check
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/package_check_test.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/scripts/package_check.py")
  add_test(NAME ship.security
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/security_check.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/docs/security.md" "${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ship.security_check
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/security_check_test.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/security_check.py")
  add_test(NAME ship.schema
    COMMAND "${FSOPS_SYSTEM_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/schema_check.py"
            "${CMAKE_CURRENT_SOURCE_DIR}/docs/schema" "$<TARGET_FILE:fsops>")
endif()
