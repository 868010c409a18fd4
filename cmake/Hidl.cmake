# Interface packages: .hal definitions turned into C++ at build time by our generator.
#
# hidl_package(PACKAGE a.b.c@1.0 DIR dir [DEPS targets] [UNFROZEN]) makes the shared library
# "a.b.c@1.0.so" (target a.b.c-1.0) of the generated code; UNFROZEN: a definition not frozen
# yet, whose hashes are all zero. hidl_generate(PACKAGE ... DIR ... SOURCES var) only
# generates, for a library that compiles the sources itself. Packages a package imports must
# be declared before it.

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(HIDL_GEN ${CMAKE_SOURCE_DIR}/platform/hidl/gen/hidl_gen.py)
set(HIDL_GEN_DIR ${CMAKE_BINARY_DIR}/hidl-gen)

function(hidl_generate)
  cmake_parse_arguments(A "UNFROZEN" "PACKAGE;DIR;SOURCES" "" ${ARGN})
  get_filename_component(dir "${A_DIR}" ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY HIDL_PACKAGES "${A_PACKAGE}=${dir}")
  get_property(known GLOBAL PROPERTY HIDL_PACKAGES)
  set(args)
  if(A_UNFROZEN)
    list(APPEND args --unfrozen)
  endif()
  set(hals)
  foreach(entry ${known})
    list(APPEND args --package ${entry})
    string(REGEX REPLACE "^[^=]*=" "" d "${entry}")
    file(GLOB h ${d}/*.hal)
    list(APPEND hals ${h})
  endforeach()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${HIDL_GEN} --out ${HIDL_GEN_DIR} ${args}
                          --generate ${A_PACKAGE} --list
                  OUTPUT_VARIABLE listed RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "hidl_gen: ${err}")
  endif()
  string(REPLACE "\n" ";" listed "${listed}")
  set(outputs)
  set(sources)
  foreach(f ${listed})
    if(f)
      list(APPEND outputs ${HIDL_GEN_DIR}/${f})
      if(f MATCHES "\\.cpp$")
        list(APPEND sources ${HIDL_GEN_DIR}/${f})
      endif()
    endif()
  endforeach()
  set_property(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${hals})
  add_custom_command(OUTPUT ${outputs}
                     COMMAND ${Python3_EXECUTABLE} ${HIDL_GEN} --out ${HIDL_GEN_DIR} ${args}
                             --generate ${A_PACKAGE}
                     DEPENDS ${HIDL_GEN} ${hals}
                     COMMENT "Generating the interfaces of ${A_PACKAGE}")
  set(${A_SOURCES} ${sources} PARENT_SCOPE)
endfunction()

function(hidl_package)
  cmake_parse_arguments(A "UNFROZEN" "PACKAGE;DIR" "DEPS" ${ARGN})
  set(unfrozen)
  if(A_UNFROZEN)
    set(unfrozen UNFROZEN)
  endif()
  hidl_generate(PACKAGE ${A_PACKAGE} DIR ${A_DIR} SOURCES sources ${unfrozen})
  string(REPLACE "@" "-" target ${A_PACKAGE})
  add_library(${target} SHARED ${sources})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${A_PACKAGE})
  target_include_directories(${target} PUBLIC ${HIDL_GEN_DIR}/include)
  target_link_libraries(${target} PUBLIC hidlbase ${A_DEPS})
endfunction()
