# qb_registry_ids(<var>): the Ids of the built formats, in registry order,
# read from the `.Id = "..."` fields of io/registry.cpp. The fuzz targets
# and the replay tests are made from this list; CMake configures again
# when the registry changes.
function(qb_registry_ids out)
  set(registry ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/registry.cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${registry})
  file(STRINGS ${registry} lines REGEX "\\.Id *= *\"[a-z0-9]+\"")
  set(ids)
  foreach(line ${lines})
    string(REGEX MATCH "\\.Id *= *\"([a-z0-9]+)\"" _ "${line}")
    list(APPEND ids ${CMAKE_MATCH_1})
  endforeach()
  if(NOT ids)
    message(FATAL_ERROR "no .Id fields found in ${registry}")
  endif()
  set(${out} ${ids} PARENT_SCOPE)
endfunction()
