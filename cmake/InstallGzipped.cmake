# Manual pages and the changelog are installed compressed, as Debian wants
# them: gzip -n leaves the name and time out of the header, so that the
# same sources give the same package. Without gzip they go in as they are.
find_program(GZIP gzip)

# Installs a compressed copy of a file under the name given.
function(qv_install_gzipped source destination name)
  if(NOT GZIP)
    install(FILES ${source} DESTINATION ${destination})
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gz/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gz
    COMMAND sh -c "'${GZIP}' -9 -n -c '${source}' > '${out}'"
    DEPENDS ${source} VERBATIM)
  add_custom_target(gz_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()

