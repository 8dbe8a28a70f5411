# hm_bundle(TARGET FOLDER): lays the launcher out as the application bundle
# FOLDER/Hollowmere.app (Contents/MacOS/hollowmere-launcher and Contents/Info.plist), rebuilt
# with the launcher, under the custom target TARGET (part of ALL).
function(hm_bundle target folder)
  set(contents ${folder}/Hollowmere.app/Contents)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${contents}/Info.plist @ONLY)
  add_custom_command(
    OUTPUT ${contents}/MacOS/hollowmere-launcher
    COMMAND ${CMAKE_COMMAND} -E make_directory ${contents}/MacOS
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:hollowmere-launcher>
            ${contents}/MacOS/hollowmere-launcher
    DEPENDS hollowmere-launcher
    COMMENT "Laying out ${folder}/Hollowmere.app"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${contents}/MacOS/hollowmere-launcher)
endfunction()
