# One brief run of a fuzz target as a test: its seed corpus, then RUNS inputs
# of libFuzzer's own making with a fixed seed. New inputs go to SCRATCH,
# emptied first, never to the corpus in the repository. ARGS holds more
# libFuzzer options (a list).
#   cmake -DTARGET=... -DRUNS=... -DCORPUS=... -DSCRATCH=... [-DARGS=...] -P run_fuzz_test.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(COMMAND ${TARGET} -runs=${RUNS} -seed=1 ${ARGS} ${SCRATCH} ${CORPUS}
                WORKING_DIRECTORY ${SCRATCH}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TARGET} found a fault (exit status ${result}); the input is in ${SCRATCH}")
endif()
