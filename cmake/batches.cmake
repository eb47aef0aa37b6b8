# nimbra_batched_sources(<out> <source dir> <sources...>): the sources as the R
# package compiles them (its Makevars): each folder's batch,
# <source dir>/batches/<folder>.cpp, which includes that folder's sources, in
# place of the sources it includes; a source that no batch includes is
# compiled alone. Used by the core's unity build and by the fuzzers.
function(nimbra_batched_sources out dir)
  file(GLOB batches CONFIGURE_DEPENDS ${dir}/batches/*.cpp)
  set(listed "")
  foreach(batch IN LISTS batches)
    file(READ ${batch} text)
    string(APPEND listed "${text}")
    # A source added to a batch reconfigures, so the lists stay right.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${batch})
  endforeach()
  set(result "")
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH name ${dir} ${source})
    string(FIND "${listed}" "#include \"${name}\"" at)
    if(at EQUAL -1)
      list(APPEND result ${source})
    endif()
  endforeach()
  # Only the batches of folders whose sources were asked for.
  foreach(batch IN LISTS batches)
    get_filename_component(folder ${batch} NAME_WE)
    foreach(source IN LISTS ARGN)
      file(RELATIVE_PATH name ${dir} ${source})
      if(name MATCHES "^${folder}/")
        list(APPEND result ${batch})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
