# Installation of build outputs into the virtual device's Android layout, and test helpers.
#
# Every entry becomes a line "<processor> <device path> <host path>" of the manifest that the
# device reads when it comes up; the device links each path into its own root.

# Devices of the test suite live apart from a user's own, so the suite can check it left none.
set(VP_SUITE_HOME /tmp/vp-suite)

define_property(GLOBAL PROPERTY VDEVICE_MANIFEST BRIEF_DOCS "vdevice entries" FULL_DOCS "x")

# vdevice_install(TARGET tgt | FILE path  PROCESSOR ap|cp|both  DEST /dir [NAME name])
function(vdevice_install)
  cmake_parse_arguments(A "" "TARGET;FILE;PROCESSOR;DEST;NAME" "" ${ARGN})
  if(NOT A_PROCESSOR)
    set(A_PROCESSOR ap)
  endif()
  if(A_TARGET)
    set(src "$<TARGET_FILE:${A_TARGET}>")
    set(name "$<TARGET_FILE_NAME:${A_TARGET}>")
  else()
    get_filename_component(src "${A_FILE}" ABSOLUTE)
    get_filename_component(name "${A_FILE}" NAME)
  endif()
  if(A_NAME)
    set(name ${A_NAME})
  endif()
  if(A_PROCESSOR STREQUAL "both")
    set(procs ap cp)
  else()
    set(procs ${A_PROCESSOR})
  endif()
  foreach(p ${procs})
    set_property(GLOBAL APPEND PROPERTY VDEVICE_MANIFEST "${p} ${A_DEST}/${name} ${src}")
  endforeach()
endfunction()

function(vdevice_write_manifest)
  get_property(entries GLOBAL PROPERTY VDEVICE_MANIFEST)
  string(REPLACE ";" "\n" content "${entries}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/vdevice/manifest.txt CONTENT "${content}\n")
endfunction()

# A googletest program that runs inside a fresh device of its own.
# vp_device_gtest(NAME name SOURCES ... LIBS ... [UP_ARGS ...])
function(vp_device_gtest)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS;UP_ARGS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${A_NAME}
           COMMAND $<TARGET_FILE:vdevice> exec ${A_UP_ARGS} -- $<TARGET_FILE:${A_NAME}>)
  set_tests_properties(${A_NAME} PROPERTIES FIXTURES_REQUIRED vp_suite TIMEOUT 600
                       ENVIRONMENT VDEVICE_HOME=${VP_SUITE_HOME})
endfunction()

# A googletest program that runs on the host and drives devices of its own as a user would.
function(vp_host_gtest)
  cmake_parse_arguments(A "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} vdevice_testing GTest::gtest GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES FIXTURES_REQUIRED vp_suite TIMEOUT 900
                       ENVIRONMENT VDEVICE_HOME=${VP_SUITE_HOME})
endfunction()

# A program installed in the device, run there in a fresh device of its own.
# vp_device_program_test(NAME name DEVICE_PATH /path [DEPENDS targets] [UP_ARGS ...] [ARGS ...])
function(vp_device_program_test)
  cmake_parse_arguments(A "" "NAME;DEVICE_PATH" "UP_ARGS;ARGS" ${ARGN})
  add_test(NAME ${A_NAME}
           COMMAND $<TARGET_FILE:vdevice> exec ${A_UP_ARGS} -- ${A_DEVICE_PATH} ${A_ARGS})
  set_tests_properties(${A_NAME} PROPERTIES FIXTURES_REQUIRED vp_suite TIMEOUT 900
                       ENVIRONMENT VDEVICE_HOME=${VP_SUITE_HOME})
endfunction()
