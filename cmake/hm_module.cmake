# hm_module(NAME DIR [DEPS ...]): a static library from DIR's sources, and, when DIR holds
# *_test.cpp files, a test program NAME_test registered with CTest. Sources are globbed so a new
# module is a new pair of files, nothing more.
function(hm_module name dir)
  cmake_parse_arguments(arg "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|/main)\\.cpp$")
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  # The generated build settings sit beside the sources' include root as core/build_settings.hpp.
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} ${arg_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(tests AND NOT HM_FUZZ)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} hm_testing GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES ENVIRONMENT "HM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS unit)
  endif()
endfunction()
