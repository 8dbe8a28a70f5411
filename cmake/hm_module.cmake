# hm_module(NAME DIR [DEPS ...] [APART test...]): a static library from DIR's sources, and, when
# DIR holds *_test.cpp files, a test program NAME_test registered with CTest under the label
# "unit" (the one the ThreadSanitizer preset runs). Sources are globbed so a new module is a new
# pair of files, nothing more.
#   DEPS   what the library links, publicly.
#   APART  test sources of DIR left out of NAME_test: programs of their own, which the caller
#          builds and registers (against a store that takes seconds to start, say).
function(hm_module name dir)
  cmake_parse_arguments(arg "" "" "DEPS;APART" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hm_module(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(dir ${dir} ABSOLUTE)  # from the calling folder
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|/main)\\.cpp$")
  add_library(${name} STATIC ${sources})
  # The generated build settings sit beside the sources' include root as core/build_settings.hpp.
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${arg_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(apart ${arg_APART})
    get_filename_component(apart ${apart} ABSOLUTE BASE_DIR ${dir})
    if(NOT apart IN_LIST tests)
      message(FATAL_ERROR "hm_module(${name}): ${apart} is no test source of ${dir}")
    endif()
    list(REMOVE_ITEM tests ${apart})
  endforeach()
  # The fuzz preset builds the modules for its targets alone.
  if(tests AND NOT HM_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} hm_testing GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "HM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS unit)
  endif()
endfunction()
