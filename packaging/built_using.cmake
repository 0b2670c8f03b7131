# Run by CPack on the finished packages: adds the Built-Using field that CPack cannot write to
# the one that links Dear ImGui in statically, naming the source package it was built from.
if(CPACK_WRENHOLLOW_BUILT_USING STREQUAL "")
  message(FATAL_ERROR "dpkg-query did not name the source package of libimgui-dev")
endif()
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_WRENHOLLOW_BUILT_USING_PACKAGE}_")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "\nBuilt-Using: [^\n]*" "" control "${control}")
  string(REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_WRENHOLLOW_BUILT_USING}\nDescription:"
         control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
