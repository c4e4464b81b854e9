# The encryption tool end to end: a key file it makes, encryption, checking and
# decryption back to the same bytes, a hex key from the environment, and refusals.
# nodra_run --key-file runs the container with the plain model's outputs.
# Run with cmake -P -DTOOL=<nodra_encrypt> -DRUN=<nodra_run> -DMODEL=<a model file>
# -DDIR=<scratch dir>.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(problems)

# run(<expected exit> <stdout or stderr regex> <args...>)
function(run expected regex)
  execute_process(COMMAND ${TOOL} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT code STREQUAL "${expected}")
    set(problems ${problems} "${ARGN}: exit ${code}, expected ${expected}: ${err}" PARENT_SCOPE)
  elseif(regex AND NOT "${out}${err}" MATCHES "${regex}")
    set(problems ${problems} "${ARGN}: output does not match ${regex}: ${out}${err}"
        PARENT_SCOPE)
  endif()
endfunction()

function(same a b)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${a} ${b} RESULT_VARIABLE different)
  if(different)
    set(problems ${problems} "${a} and ${b} differ" PARENT_SCOPE)
  endif()
endfunction()

set(key ${DIR}/model.key)
run(0 "" --make-key ${key})
run(1 "exists already" --make-key ${key})
file(SIZE ${key} key_size)
if(NOT key_size EQUAL 32)
  list(APPEND problems "the key file holds ${key_size} bytes")
endif()

run(0 "" --key-file ${key} ${MODEL} ${DIR}/sealed)
run(0 "authentic" --check --key-file ${key} ${DIR}/sealed)
run(0 "" --decrypt --key-file ${key} ${DIR}/sealed ${DIR}/opened)
same(${DIR}/opened ${MODEL})
file(READ ${DIR}/sealed magic LIMIT 8 HEX)
if(NOT magic STREQUAL "4e4f445241454e43")  # "NODRAENC"
  list(APPEND problems "the container begins with '${magic}'")
endif()

# The run command opens the container with the key file and gives the plain model's
# outputs; without the key it stops with the library's message.
function(run_model expected regex)
  execute_process(COMMAND ${RUN} ${ARGN} --iterations 1 RESULT_VARIABLE code
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code STREQUAL "${expected}")
    set(problems ${problems} "nodra_run ${ARGN}: exit ${code}, expected ${expected}: ${err}"
        PARENT_SCOPE)
  elseif(regex AND NOT "${out}${err}" MATCHES "${regex}")
    set(problems ${problems} "nodra_run ${ARGN}: output does not match ${regex}: ${out}${err}"
        PARENT_SCOPE)
  endif()
endfunction()
run_model(0 "" ${MODEL} --output ${DIR}/plain_out)
run_model(0 "" ${DIR}/sealed --key-file ${key} --output ${DIR}/sealed_out)
file(GLOB plain_outputs RELATIVE ${DIR}/plain_out ${DIR}/plain_out/*.raw)
if(NOT plain_outputs)
  list(APPEND problems "nodra_run wrote no output")
endif()
foreach(output IN LISTS plain_outputs)
  same(${DIR}/plain_out/${output} ${DIR}/sealed_out/${output})
endforeach()
run_model(1 "Encryption key is not set" ${DIR}/sealed)
run_model(1 "exactly 32 bytes" ${DIR}/sealed --key-file ${MODEL})

# A hex key from the environment, at the smallest chunk size.
set(ENV{NODRA_TEST_KEY} "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F")
set(ENV{NODRA_TEST_OTHER_KEY} "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
run(0 "" --key-env NODRA_TEST_KEY --chunk-size 4096 ${MODEL} ${DIR}/sealed_env)
run(0 "authentic" --check --key-env NODRA_TEST_KEY ${DIR}/sealed_env)
run(0 "" --decrypt --key-env NODRA_TEST_KEY ${DIR}/sealed_env ${DIR}/opened_env)
same(${DIR}/opened_env ${MODEL})

# Refusals.
run(1 "Model authentication failed" --check --key-env NODRA_TEST_OTHER_KEY ${DIR}/sealed_env)
run(1 "Model authentication failed" --decrypt --key-file ${key} ${DIR}/sealed_env ${DIR}/bad)
if(EXISTS ${DIR}/bad OR EXISTS ${DIR}/bad.partial)
  list(APPEND problems "a refused decryption left output behind")
endif()
run(1 "is not encrypted" --check --key-file ${key} ${MODEL})
run(1 "not set" --check --key-env NODRA_TEST_UNSET_KEY ${DIR}/sealed)
set(ENV{NODRA_TEST_SHORT_KEY} "00010203")
run(1 "64 hex digits" --check --key-env NODRA_TEST_SHORT_KEY ${DIR}/sealed)
file(WRITE ${DIR}/short.key "0123456789")
run(1 "exactly 32 bytes" --check --key-file ${DIR}/short.key ${DIR}/sealed)
# A wrong command line exits 2, as nodra_run's does; so does a container given to
# encrypt again.
run(2 "exactly one of" --check --key-file ${key} --key-env NODRA_TEST_KEY ${DIR}/sealed)
run(2 "exactly one of" --check ${DIR}/sealed)
run(2 "--chunk-size" --chunk-size 4095 --key-file ${key} ${MODEL} ${DIR}/x)
run(2 "unknown option" --key ${key} ${MODEL} ${DIR}/x)
run(2 "--check takes one INPUT" --check --key-file ${key} ${DIR}/sealed ${DIR}/x)
run(2 "already an encrypted container" --key-file ${key} ${DIR}/sealed ${DIR}/twice)
if(EXISTS ${DIR}/twice OR EXISTS ${DIR}/twice.partial)
  list(APPEND problems "a refused encryption left output behind")
endif()

if(problems)
  string(JOIN "\n" text ${problems})
  message(FATAL_ERROR "${text}")
endif()
