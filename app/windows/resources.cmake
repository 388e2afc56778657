# Windows resources for a program: a manifest (with the execution level
# given) and version information. Adds the compiled resources to the target.
#
# With STAMPWRIGHT_SELF_STAMP the finished program's version information is
# then stamped by the native verstamp given in STAMPWRIGHT_NATIVE_VERSTAMP
# (built from these sources beforehand): the version again, and where the
# build comes from in Comments.
function(stampwright_windows_resources target name description level)
  set(SW_RC_NAME ${name})
  set(SW_RC_DESCRIPTION ${description})
  set(SW_RC_EXECUTION_LEVEL ${level})
  set(SW_RC_VERSION_DOTS ${STAMPWRIGHT_VERSION}.0)
  string(REPLACE "." "," SW_RC_VERSION_COMMAS ${SW_RC_VERSION_DOTS})
  set(SW_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${name}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/app/windows/stampwright.manifest ${SW_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/windows/program.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}.rc)

  if(STAMPWRIGHT_SELF_STAMP)
    if(NOT EXISTS "${STAMPWRIGHT_NATIVE_VERSTAMP}")
      message(FATAL_ERROR "STAMPWRIGHT_SELF_STAMP needs STAMPWRIGHT_NATIVE_VERSTAMP, the native verstamp program")
    endif()
    find_package(Git QUIET)
    set(origin "a source tree without git")
    if(GIT_FOUND)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${PROJECT_SOURCE_DIR} rev-parse --short HEAD
                      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
      if(NOT failed AND commit)
        set(origin "commit ${commit}")
      endif()
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${STAMPWRIGHT_NATIVE_VERSTAMP} set --quiet --no-backup
              --file-version ${SW_RC_VERSION_DOTS} --product-version ${SW_RC_VERSION_DOTS}
              --string "Comments=Stamped by verstamp at build time from ${origin}"
              $<TARGET_FILE:${target}>
      COMMENT "Stamping ${name}.exe with the native verstamp"
      VERBATIM)
  endif()
endfunction()
