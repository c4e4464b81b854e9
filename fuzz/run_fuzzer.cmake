# Runs one fuzz target for RUNS executions on a fresh copy of its seeds; fails when
# the fuzzer reports a crash, a leak, a sanitizer finding, a time-out or an
# out-of-memory.
file(REMOVE_RECURSE ${CORPUS})
file(MAKE_DIRECTORY ${CORPUS})
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${CORPUS})
# -entropic=0: in a run this short, libFuzzer's default schedule spends most of the
# time on its feature statistics (fuzz_caffe_pair unoptimised, 20000 executions: 120 s
# against 42 s, 1.7 % fewer edges reached); the README's long runs keep it.
execute_process(
  COMMAND ${FUZZER} -runs=${RUNS} -entropic=0 -seed=38 -max_len=65536 -timeout=20
          -rss_limit_mb=3072 -malloc_limit_mb=2048 -print_final_stats=1 ${CORPUS}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result})")
endif()
