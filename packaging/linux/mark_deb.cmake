# CPack pre-build step: records in the staged executable that it belongs to the Debian package,
# so that only an installed copy looks for updates. The record is a fixed-size section; its
# size must stay the same.
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/lunso")
if(NOT staged)
  message(FATAL_ERROR "no staged lunso executable under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(record "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/../lunso-package-kind.bin")
execute_process(COMMAND printf "deb\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000"
  OUTPUT_FILE "${record}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot write the package record")
endif()
foreach(exe IN LISTS staged)
  execute_process(COMMAND objcopy --update-section ".lunso_package=${record}" "${exe}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy could not mark ${exe}")
  endif()
endforeach()
