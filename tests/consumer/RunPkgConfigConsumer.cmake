# Installs the built library into a scratch prefix, moves the whole tree
# elsewhere, then builds the consumer with nothing but the compiler and
# `pkg-config --cflags --libs bisphere` from the moved tree, and runs it.
file(REMOVE_RECURSE ${WORK_DIR})
set(installed ${WORK_DIR}/installed)
set(moved ${WORK_DIR}/moved)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${installed}
  --component Unspecified RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()
file(RENAME ${installed} ${moved})

file(GLOB_RECURSE pc ${moved}/*/bisphere.pc)
if(NOT pc)
  message(FATAL_ERROR "bisphere.pc was not installed")
endif()
get_filename_component(pcdir ${pc} DIRECTORY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
    ${PKG_CONFIG} --cflags --libs bisphere
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "pkg-config does not know bisphere")
endif()
message(STATUS "pkg-config --cflags --libs bisphere: ${flags}")
string(FIND "${flags}" "-I${moved}/" include)
string(FIND "${flags}" "-L${moved}/" lib)
if(include EQUAL -1 OR lib EQUAL -1)
  message(FATAL_ERROR "the flags do not point into the installed tree ${moved}: ${flags}")
endif()

separate_arguments(flags UNIX_COMMAND "${flags}")
# The GL engine's host where the library has it, else the CPU engine's.
if(WITH_GL)
  set(program consumer)
else()
  set(program cpu_consumer)
endif()
execute_process(COMMAND ${CXX} -std=c++17 ${SOURCE_DIR}/tests/consumer/${program}.cpp ${flags}
  -o ${WORK_DIR}/consumer RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer with the pkg-config flags failed")
endif()
get_filename_component(libdir ${pcdir} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${WORK_DIR}/consumer
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()

# The lens library through its own pkg-config file, where the tools were built.
if(WITH_LENS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
      ${PKG_CONFIG} --cflags --libs bisphere-lens
    OUTPUT_VARIABLE lensflags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "pkg-config does not know bisphere-lens")
  endif()
  separate_arguments(lensflags UNIX_COMMAND "${lensflags}")
  execute_process(COMMAND ${CXX} -std=c++17 ${SOURCE_DIR}/tests/consumer/lens_consumer.cpp
    ${lensflags} -o ${WORK_DIR}/lens_consumer RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "building the lens consumer with the pkg-config flags failed")
  endif()
  execute_process(COMMAND ${WORK_DIR}/lens_consumer RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "the lens consumer failed: ${rc}")
  endif()
endif()
