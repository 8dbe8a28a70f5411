# libFuzzer targets: hm_fuzz_target(NAME MODULE) builds NAME_fuzz.cpp, which defines
# LLVMFuzzerTestOneInput, against the one module it tests. Seeds live in seeds/NAME/;
# scripts/fuzz builds and runs them.
function(hm_fuzz_target name module)
  add_executable(${name}_fuzz ${name}_fuzz.cpp)
  target_link_libraries(${name}_fuzz PRIVATE ${module})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY hm_fuzz_sources
               ${name}_fuzz.cpp)
endfunction()
