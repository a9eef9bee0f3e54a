# Builds TARGET in BUILD_DIR and succeeds only when the build fails saying EXPECTED: a build that
# succeeds, or fails for another reason, fails the test.
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} built, but the layering should have refused it")
endif()
string(FIND "${output}" "${EXPECTED}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed to build, but not with \"${EXPECTED}\":\n${output}")
endif()
message(STATUS "${TARGET} refused: ${EXPECTED}")
