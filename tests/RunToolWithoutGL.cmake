# The bisphere tool of a library built without OpenGL: `info` says so, the
# example photo stitches (the CPU engine), and `--engine gl` is refused with
# one line and exit 1, writing nothing.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${CLI} info OUTPUT_VARIABLE info RESULT_VARIABLE rc)
if(rc OR NOT info MATCHES "OpenGL: not built in")
  message(FATAL_ERROR "info: exit ${rc}: ${info}")
endif()

execute_process(COMMAND ${CLI} stitch ${EXAMPLE} -o ${WORK_DIR}/pano.png
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc OR NOT EXISTS ${WORK_DIR}/pano.png)
  message(FATAL_ERROR "stitch: exit ${rc}: ${err}")
endif()

execute_process(COMMAND ${CLI} stitch ${EXAMPLE} -o ${WORK_DIR}/gl.png --engine gl
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES "GL engine is not built in" OR EXISTS ${WORK_DIR}/gl.png)
  message(FATAL_ERROR "--engine gl: exit ${rc}: ${err}")
endif()
