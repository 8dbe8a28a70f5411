# hm_embed(TARGET NAMESPACE SYMBOL FILE): compiles the bytes of FILE into TARGET as
# `NAMESPACE::SYMBOL` (const unsigned char[]) and `NAMESPACE::SYMBOL_size`. The source is
# generated at build time and regenerated when FILE changes; FILE itself stays out of the tree.
function(hm_embed target namespace symbol file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing; scripts/setup installs it")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -DNAMESPACE=${namespace} -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
