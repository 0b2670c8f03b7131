# Install rules and the Debian packages. Only the program, its window's module, its manual page,
# its completions and the packages' documentation are installed; tests, benchmarks and fuzzers
# stay in the build tree.
include(GNUInstallDirs)

# A placeholder until a build names the person or team that answers for the package.
set(WRENHOLLOW_PACKAGE_MAINTAINER "Unnamed Maintainer <unnamed-maintainer@example.invalid>"
    CACHE STRING "Maintainer and copyright holder of the Debian package: Name <address>")
find_program(WRENHOLLOW_GZIP gzip REQUIRED)
find_program(WRENHOLLOW_DPKG_QUERY dpkg-query)

# Dear ImGui is linked in statically, so the package names the source it was built from.
set(WRENHOLLOW_IMGUI_SOURCE "")
if(WRENHOLLOW_DPKG_QUERY)
  execute_process(COMMAND ${WRENHOLLOW_DPKG_QUERY} -W [=[-f=${source:Package} (= ${source:Version})]=]
                          libimgui-dev
                  OUTPUT_VARIABLE WRENHOLLOW_IMGUI_SOURCE RESULT_VARIABLE imgui_query
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT imgui_query EQUAL 0)
    set(WRENHOLLOW_IMGUI_SOURCE "")
  endif()
endif()
if(WRENHOLLOW_IMGUI_SOURCE STREQUAL "")
  set(WRENHOLLOW_IMGUI_NOTE "Built from the Dear ImGui installed at build time.")
else()
  set(WRENHOLLOW_IMGUI_NOTE "Built from the source package ${WRENHOLLOW_IMGUI_SOURCE}.")
endif()

# Debian wants manual pages and changelogs compressed with -9 and without a time stamp.
function(wrenhollow_gzipped_file source name)
  set(plain ${CMAKE_BINARY_DIR}/packaging/${name})
  configure_file(${source} ${plain} @ONLY)
  add_custom_command(OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${plain} ${plain}.tmp
    COMMAND ${WRENHOLLOW_GZIP} -9nf ${plain}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${plain}.tmp.gz ${plain}.gz
    DEPENDS ${plain} VERBATIM)
  add_custom_target(gzip_${name} ALL DEPENDS ${plain}.gz)
endfunction()

# The manual names the module's real folder; roff wants its dashes escaped.
string(REPLACE "-" "\\-" WRENHOLLOW_MAN_GUI_MODULE_DIR "/usr/${WRENHOLLOW_GUI_MODULE_DIR}")
string(REPLACE "-" "\\-" WRENHOLLOW_MAN_GUI_PACKAGE "${WRENHOLLOW_GUI_PACKAGE}")
wrenhollow_gzipped_file(${PROJECT_SOURCE_DIR}/docs/wrenhollow-emulator-launcher.1.in
                        wrenhollow-emulator-launcher.1)
wrenhollow_gzipped_file(${PROJECT_SOURCE_DIR}/docs/wrenhollow-emulator-publish.1.in
                        wrenhollow-emulator-publish.1)
wrenhollow_gzipped_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog)
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Two packages: the launcher, and the window's module with the display libraries it pulls in,
# which the launcher only recommends. A further program of the launcher's package is one more
# install(... COMPONENT launcher) line here.
set(WRENHOLLOW_LAUNCHER_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
set(WRENHOLLOW_GUI_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${WRENHOLLOW_GUI_PACKAGE})
install(TARGETS wrenhollow-emulator-launcher wrenhollow-emulator-publish
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT launcher)
install(FILES ${CMAKE_BINARY_DIR}/packaging/wrenhollow-emulator-launcher.1.gz
              ${CMAKE_BINARY_DIR}/packaging/wrenhollow-emulator-publish.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT launcher)
install(FILES completions/bash/wrenhollow-emulator-launcher
              completions/bash/wrenhollow-emulator-publish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT launcher)
install(FILES completions/zsh/_wrenhollow-emulator-launcher
              completions/zsh/_wrenhollow-emulator-publish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT launcher)
install(FILES completions/fish/wrenhollow-emulator-launcher.fish
              completions/fish/wrenhollow-emulator-publish.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT launcher)
install(TARGETS wrenhollow_gui_module LIBRARY DESTINATION ${WRENHOLLOW_GUI_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT gui)
foreach(component launcher gui)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${WRENHOLLOW_${upper}_DOCDIR} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher gui)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WRENHOLLOW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_RECOMMENDS "${WRENHOLLOW_GUI_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_LAUNCHER_DESCRIPTION "image launcher of the Wrenhollow emulator
Chooses, downloads and manages the ARM system images (qcow2 disk images)
that the Wrenhollow emulator boots. It reads the image index from the image
server, downloads an image with resume, verifies it against its published
SHA-256 digest, keeps the changes made in each image until they are
discarded, and names the chosen image to the wrapper that boots the emulator,
from the command line or from a small window (the window is in the package
${WRENHOLLOW_GUI_PACKAGE}). Also holds the publisher's
wrenhollow-emulator-publish, which turns a folder of images into a signed
site that updates by delta.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${WRENHOLLOW_GUI_PACKAGE})
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "${PROJECT_NAME} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_GUI_DESCRIPTION "window of the Wrenhollow emulator's image launcher
The small window in which the image launcher of the Wrenhollow emulator
lets the user choose, download and manage an image (its command gui),
with the SDL2 display libraries it needs. The launcher's other commands
work without it.")

# CPack has no Built-Using field; a script run on the finished packages adds it to the one that
# links Dear ImGui in statically.
set(CPACK_WRENHOLLOW_BUILT_USING ${WRENHOLLOW_IMGUI_SOURCE})
set(CPACK_WRENHOLLOW_BUILT_USING_PACKAGE ${WRENHOLLOW_GUI_PACKAGE})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/built_using.cmake)
include(CPack)
