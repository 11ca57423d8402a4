# bte.exe process --out-dir: each file in a worker of its own, started by
# bte.exe itself. Run with cmake -P; BTE, EMULATOR (Wine, or empty on
# Windows), PRESET, INPUT, EXPECTED (the single run's output) and FOLDER.
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
execute_process(
  COMMAND ${EMULATOR} ${BTE} process --preset ${PRESET} --out-dir ${FOLDER} -j 2 ${INPUT} ${FOLDER}-elsewhere/nowhere.wav
  RESULT_VARIABLE status
  OUTPUT_QUIET
  ERROR_VARIABLE messages)
if(NOT status EQUAL 1)
  message(FATAL_ERROR "the batch with a missing file ended with ${status}, not 1:\n${messages}")
endif()
if(NOT messages MATCHES "1 of 2 files failed")
  message(FATAL_ERROR "no summary of the failure:\n${messages}")
endif()
if(NOT messages MATCHES "nowhere.wav: cannot open")
  message(FATAL_ERROR "the summary does not say why nowhere.wav failed:\n${messages}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${FOLDER}/input.wav ${EXPECTED} RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "the batch's input.wav differs from the single run's output")
endif()
file(GLOB left RELATIVE ${FOLDER} ${FOLDER}/*)
if(NOT left STREQUAL "input.wav")
  message(FATAL_ERROR "the batch left more than its one output: ${left}")
endif()
