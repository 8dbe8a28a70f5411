# hm_trusted_keys_source(FILE KEYS): generates FILE, the source that gives a launcher program
# the public keys KEYS (a list of 64 lowercase hex digits each) to trust.
function(hm_trusted_keys_source file keys)
  set(HM_KEY_ITEMS "")
  set(HM_KEY_COUNT 0)
  foreach(key IN LISTS keys)
    if(NOT key MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "a trusted key is 64 lowercase hexadecimal digits, and \"${key}\" "
                          "is not one")
    endif()
    string(LENGTH "${key}" digits)
    if(NOT digits EQUAL 64)
      message(FATAL_ERROR "a trusted key is 64 lowercase hexadecimal digits, and \"${key}\" "
                          "has ${digits}")
    endif()
    string(APPEND HM_KEY_ITEMS "\"${key}\", ")
    math(EXPR HM_KEY_COUNT "${HM_KEY_COUNT} + 1")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/trusted_keys.cpp.in ${file} @ONLY)
endfunction()

# hm_launcher_program(NAME KEYS_SOURCE): the launcher program NAME, trusting the keys that
# KEYS_SOURCE (from hm_trusted_keys_source) gives it. Test builds of it differ in their keys alone.
function(hm_launcher_program name keys_source)
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/launcher/main.cpp ${keys_source})
  target_link_libraries(${name} PRIVATE hm_launcher)
  # The shipped program allocates through jemalloc on huge pages and ends without tearing down
  # (see main.cpp). Sanitizer builds keep their own allocator and a normal exit.
  if(NOT HM_SANITIZE AND NOT HM_TSAN AND NOT HM_FUZZ)
    find_library(HM_JEMALLOC NAMES jemalloc REQUIRED)
    target_link_libraries(${name} PRIVATE -Wl,--push-state,--no-as-needed ${HM_JEMALLOC}
                          -Wl,--pop-state)
    target_compile_definitions(${name} PRIVATE HM_LARGE_PAGE_HEAP=1 HM_QUICK_EXIT=1)
  endif()
endfunction()
