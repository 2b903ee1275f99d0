# Run as a script (cmake -D suite=<program> -D absent=<path> -D skip_code=<code>
# -P TavloHelpers.cmake): the check that a suite skips where what it needs is
# absent (the entries of tavlo_test_data_dir's SKIP_CHECK and
# tavlo_skip_check): it exits with 77, its ctest entry has that
# SKIP_RETURN_CODE, and its output names the path it looked at.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${suite}" RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  message("${output}")
  if(NOT status STREQUAL "77")
    message(FATAL_ERROR "${suite} without ${absent} exited with ${status}; a skipped suite exits with 77")
  endif()
  if(NOT skip_code STREQUAL status)
    message(FATAL_ERROR "the suite's ctest entry does not have SKIP_RETURN_CODE ${status} (it has "
                        "'${skip_code}'), so ctest lists the suite without ${absent} as failed, not skipped")
  endif()
  string(FIND "${output}" "${absent}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${suite} skipped without naming what it looked for (${absent})")
  endif()
  return()
endif()

# tavlo_add_library(<name> <dir>): a static library of every .cpp under <dir>/src.
function(tavlo_add_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/src)
endfunction()

# tavlo_add_tests(<dir> LIBS <libs...> [INCLUDES <dirs...>]): one GoogleTest
# executable per <dir>/*_test.cpp, each registered with ctest, so that a
# suite that does not compile yet does not hold the others back.
function(tavlo_add_tests dir)
  cmake_parse_arguments(T "" "" "LIBS;INCLUDES" ${ARGN})
  if(NOT TAVLO_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    target_include_directories(${stem} PRIVATE ${dir} ${T_INCLUDES})
    add_test(NAME ${stem} COMMAND ${stem} WORKING_DIRECTORY ${dir})
  endforeach()
endfunction()

# tavlo_skippable_test(<target>): a suite whose tests skip when what they
# need is absent. Its main() (skippable_test_main.cpp, in place of
# GoogleTest's) exits with 77 when every test skipped and none failed, and
# its ctest entry has that SKIP_RETURN_CODE, so that ctest reports the suite
# as skipped, not passed, and the test command shows why.
function(tavlo_skippable_test target)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  list(REMOVE_ITEM _libs GTest::gtest_main)
  set_property(TARGET ${target} PROPERTY LINK_LIBRARIES ${_libs})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/skippable_test_main.cpp)
  set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# tavlo_add_skip_entry(<name> <suite> <absent> <of>): a ctest entry <name>
# that runs the program of target <suite> and passes only when it skips as
# the script above checks, looking at <absent>; it runs where the entry of
# the skippable suite <of> runs, and expects that entry's SKIP_RETURN_CODE.
function(tavlo_add_skip_entry name suite absent of)
  get_test_property(${of} WORKING_DIRECTORY _wd)
  get_test_property(${of} SKIP_RETURN_CODE _skip_code)
  add_test(NAME ${name} WORKING_DIRECTORY ${_wd}
           COMMAND ${CMAKE_COMMAND} -D "suite=$<TARGET_FILE:${suite}>" -D "absent=${absent}"
                   -D "skip_code=${_skip_code}" -P ${PROJECT_SOURCE_DIR}/cmake/TavloHelpers.cmake)
endfunction()

# tavlo_skip_check(<target> <variable> <what>): a second ctest entry of the
# skippable suite <target>, `<target>_without_<what>`, that runs it with the
# environment variable <variable> naming a path where nothing is, and passes
# only when the suite skips (tavlo_add_skip_entry).
function(tavlo_skip_check target variable what)
  set(_name ${target}_without_${what})
  set(_absent "${CMAKE_CURRENT_BINARY_DIR}/${_name}.absent")  # nothing creates it
  tavlo_add_skip_entry(${_name} ${target} "${_absent}" ${target})
  set_tests_properties(${_name} PROPERTIES ENVIRONMENT "${variable}=${_absent}")
endfunction()

# Public test data that sits beside the repository (`../shared/...` by
# default): a cache variable `var` naming its directory, handed to the test
# `target` as a definition of the same name. The test skips when the
# directory is absent, and ctest reports it as skipped
# (tavlo_skippable_test).
# With SKIP_CHECK, a second build of the suite, `<target>_without_data`,
# reads a directory that does not exist, and its ctest entry passes only
# when the suite exits with 77 and names that directory in its output, and
# the suite's own entry has that SKIP_RETURN_CODE: a suite that passes or
# fails without its data, or that ctest would list as failed, is a fault
# there.
function(tavlo_test_data_dir target var relative_default description)
  cmake_parse_arguments(D "SKIP_CHECK" "" "" ${ARGN})
  get_filename_component(_default "${PROJECT_SOURCE_DIR}/../shared/${relative_default}" ABSOLUTE)
  set(${var} "${_default}" CACHE PATH "${description}")
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE ${var}="${${var}}")
    tavlo_skippable_test(${target})
    get_target_property(_libs ${target} LINK_LIBRARIES)
    if(D_SKIP_CHECK)
      set(_twin ${target}_without_data)
      set(_absent "${CMAKE_CURRENT_BINARY_DIR}/${_twin}.absent")  # nothing creates it
      get_target_property(_srcs ${target} SOURCES)
      get_target_property(_incs ${target} INCLUDE_DIRECTORIES)
      add_executable(${_twin} ${_srcs})
      target_compile_definitions(${_twin} PRIVATE ${var}="${_absent}")
      set_property(TARGET ${_twin} PROPERTY INCLUDE_DIRECTORIES ${_incs})
      set_property(TARGET ${_twin} PROPERTY LINK_LIBRARIES ${_libs})
      tavlo_add_skip_entry(${_twin} ${_twin} "${_absent}" ${target})
    endif()
  endif()
endfunction()
