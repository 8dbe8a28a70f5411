# hm_scenario_test(NAME [SOURCES file...] [LINKS target...] [NEEDS program...] [EXPORTS]
#                  [PROPERTIES name value...])
#
# One scenario test program: whole programs run as a player would run them.
#   SOURCES  its sources (default: NAME.cpp here); hm_testing, GoogleTest and GoogleMock are
#            always linked.
#   LINKS    libraries it drives directly (hm_update, PNG::PNG, ...).
#   NEEDS    programs it runs. Each is built before the test, and its path is handed to the
#            test as a definition named after it: hollowmere-launcher -> HM_LAUNCHER,
#            hollowmere-publish -> HM_PUBLISH, hollowmere-sample-game -> HM_SAMPLE_GAME.
#   EXPORTS  the program exports its own symbols, so the libraries it loads find its definitions.
#   PROPERTIES  more CTest properties for every test of the program, one value each (RUN_SERIAL
#            ON, RESOURCE_LOCK xserver, TIMEOUT 300). Test discovery splits values at ";", so
#            the environment of the programs a test runs is the test's to set, not CTest's.
# Every test gets HM_SOURCE_DIR (the source tree) both as a definition and in its environment.
function(hm_scenario_test name)
  cmake_parse_arguments(arg "EXPORTS" "" "SOURCES;LINKS;NEEDS;PROPERTIES" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hm_scenario_test(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_SOURCES)
    set(arg_SOURCES ${name}.cpp)
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE hm_testing ${arg_LINKS} GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE HM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  foreach(program ${arg_NEEDS})
    if(NOT TARGET ${program})
      message(FATAL_ERROR "hm_scenario_test(${name}): ${program} is not a program of this build")
    endif()
    string(REGEX REPLACE "^hollowmere-" "" stem ${program})
    string(TOUPPER "HM_${stem}" definition)
    string(REPLACE "-" "_" definition ${definition})
    target_compile_definitions(${name} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endforeach()
  if(arg_EXPORTS)
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "HM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  ${arg_PROPERTIES})
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY hm_scenario_sources
               ${arg_SOURCES})
endfunction()
