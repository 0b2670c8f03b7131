# Install rules and the Debian package. Only the program, its manual page, its completions and
# the package's documentation are installed; tests, benchmarks and fuzzers stay in the build tree.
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

wrenhollow_gzipped_file(${PROJECT_SOURCE_DIR}/docs/wrenhollow-emulator-launcher.1.in
                        wrenhollow-emulator-launcher.1)
wrenhollow_gzipped_file(${PROJECT_SOURCE_DIR}/docs/wrenhollow-emulator-publish.1.in
                        wrenhollow-emulator-publish.1)
wrenhollow_gzipped_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in changelog)
configure_file(packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS wrenhollow-emulator-launcher wrenhollow-emulator-publish
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS wrenhollow_gui_module LIBRARY DESTINATION ${WRENHOLLOW_GUI_MODULE_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${CMAKE_BINARY_DIR}/packaging/wrenhollow-emulator-launcher.1.gz
              ${CMAKE_BINARY_DIR}/packaging/wrenhollow-emulator-publish.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/bash/wrenhollow-emulator-launcher
              completions/bash/wrenhollow-emulator-publish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completions/zsh/_wrenhollow-emulator-launcher
              completions/zsh/_wrenhollow-emulator-publish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES completions/fish/wrenhollow-emulator-launcher.fish
              completions/fish/wrenhollow-emulator-publish.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${WRENHOLLOW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image launcher of the Wrenhollow emulator")
set(CPACK_PACKAGE_DESCRIPTION
    "Chooses, downloads and manages the ARM system images (qcow2 disk images)
that the Wrenhollow emulator boots. It reads the image index from the image
server, downloads an image with resume, verifies it against its published
SHA-256 digest, keeps the changes made in each image until they are
discarded, and names the chosen image to the wrapper that boots the emulator,
from the command line or from a small window. Also holds the publisher's
wrenhollow-emulator-publish, which turns a folder of images into a signed
site that updates by delta.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack has no Built-Using field; a script run on the finished .deb adds it.
set(CPACK_WRENHOLLOW_BUILT_USING ${WRENHOLLOW_IMGUI_SOURCE})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/built_using.cmake)
include(CPack)
