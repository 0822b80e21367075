# Run by CPack once it has made a package: writes the zip again with Info-ZIP,
# its entries in sorted order and without the extra fields (owner, group,
# Unix times) that CPack's own writer adds, so that the zip depends on the
# staged files only, not on the order the file system lists them in or on
# who built it. The DOS times of the entries are those of the staged files,
# read in UTC.
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
find_program(zip_program zip)
if(NOT zip_program)
  message(FATAL_ERROR "The zip program is needed to write ${CPACK_PACKAGE_FILE_NAME}.zip")
endif()
# file(GLOB_RECURSE) lists in lexicographic order.
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
     "${CPACK_TEMPORARY_DIRECTORY}/*")
list(SORT entries)
list(JOIN entries "\n" entry_lines)
set(entry_list "${CPACK_TOPLEVEL_DIRECTORY}/zip-entries.txt")
file(WRITE "${entry_list}" "${entry_lines}\n")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    file(REMOVE "${package}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C ${zip_program} -X -D -9 -q "${package}" -@
                    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}"
                    INPUT_FILE "${entry_list}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "zip could not write ${package}")
    endif()
  endif()
endforeach()
