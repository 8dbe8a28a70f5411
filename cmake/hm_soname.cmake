# hm_soname(VAR LIBRARY): VAR set to the soname of the shared library file LIBRARY, the name a
# library opened at run time is opened by.
function(hm_soname var library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${library}" OUTPUT_VARIABLE headers)
  string(REGEX MATCH "SONAME +([^ \n]+)" soname_line "${headers}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "${library} names no soname to open it by")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
