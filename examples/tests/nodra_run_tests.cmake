# The run command's options, each on the shipped model (tiny: image [1,3,32,32] ->
# prob [1,10]) and on the two-input fixture (two: a ["N",3], b [1,3] -> sum, prod,
# written by tools/make_run_fixtures.py with its input files and exact results).
set(tiny ${CMAKE_CURRENT_SOURCE_DIR}/models/tiny_net.onnx)
set(run_data ${PROJECT_SOURCE_DIR}/tests/data/onnx/run)
set(two ${run_data}/two_inputs.onnx)
set(run_out ${CMAKE_CURRENT_BINARY_DIR}/nodra_run_tests)

# nodra_run_check(<name> ARGS <args...> [EXIT <code>] [CLEAN <dir>]
#                 [STDOUT <regex...>] [STDOUT_NOT <regex...>] [STDERR <regex...>]
#                 [COMPARE <written> <expected> ...])
# In the regexes \\t and \\n stand for a tab and a line feed (tests/run_check.cmake).
function(nodra_run_check name)
  cmake_parse_arguments(C "" "EXIT;CLEAN" "ARGS;STDOUT;STDOUT_NOT;STDERR;COMPARE" ${ARGN})
  if(NOT DEFINED C_EXIT)
    set(C_EXIT 0)
  endif()
  set(definitions)
  foreach(list IN ITEMS STDOUT STDOUT_NOT STDERR COMPARE)
    if(C_${list})
      string(JOIN "@@" joined ${C_${list}})
      list(APPEND definitions "-D${list}=${joined}")
    endif()
  endforeach()
  string(JOIN "@@" command $<TARGET_FILE:nodra_run> ${C_ARGS})
  add_test(NAME examples.nodra_run.${name}
    COMMAND ${CMAKE_COMMAND} "-DCOMMAND=${command}" -DEXIT=${C_EXIT} -DCLEAN=${C_CLEAN}
            ${definitions} -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_check.cmake)
endfunction()

# The README's command: the two largest class probabilities are those a
# double-precision evaluation of the model gives.
nodra_run_check(tiny ARGS ${tiny} --iterations 2 --threads 2
  STDOUT "input image \\[1,3,32,32\\] \\(pattern\\)"
         "output prob \\[1,10\\]\\ntop 5: \\[6\\]=0\\.12368[89] \\[4\\]=0\\.11296[67]"
         "time per prediction")
# An input file of the wrong size is refused with the size it must have.
nodra_run_check(input_size.tiny ARGS ${tiny} --input ${tiny} EXIT 1
  STDERR "must hold 3072 float32 values")

# --help: on the standard output, exit 0, every option explained.
nodra_run_check(help ARGS --help
  STDOUT "^usage: nodra_run MODEL" "--info " "--list-envs " "--env N " "--threads N "
         "--no-fusion " "--memory-mode N " "--input NAME=FILE " "--shape NAME=D1,D2" "--fill pattern\\|random\\|VALUE"
         "--seed N " "--warmup N " "--warmup-time MS " "--iterations N " "--top K " "--output DIR " "--profile "
         "--help ")
nodra_run_check(help.with_model ARGS ${two} --input a=x --help STDOUT "^usage: nodra_run MODEL")
nodra_run_check(unknown_option ARGS ${tiny} --bogus EXIT 2
  STDERR "unknown option --bogus" "nodra_run --help")
nodra_run_check(no_model ARGS --iterations 3 EXIT 2 STDERR "no model given")

# --info: names, element types and shapes; a dynamic dimension, and a shape known
# only once the inputs' shapes are, show as ?.
nodra_run_check(info.tiny ARGS ${tiny} --info
  STDOUT "^inputs:\\n  image\\tfloat32\\t\\[1,3,32,32\\]\\noutputs:\\n  prob\\tfloat32\\t\\[1,10\\]\\n$")
nodra_run_check(info.two ARGS ${two} --info
  STDOUT "^inputs:\\n  a\\tfloat32\\t\\[\\?,3\\]\\n  b\\tfloat32\\t\\[1,3\\]\\noutputs:\\n  sum\\tfloat32\\t\\?\\n  prod\\tfloat32\\t\\?\\n$")
nodra_run_check(info.two_with_shape ARGS ${two} --info --shape a=5,3
  STDOUT "  a\\tfloat32\\t\\[5,3\\]\\n" "  sum\\tfloat32\\t\\[5,3\\]\\n")

# --input NAME=FILE: the fixture's files give its exact results (a's N from the
# file); --output writes them with their shape files.
nodra_run_check(input_output.two CLEAN ${run_out}/two
  ARGS ${two} --input a=${run_data}/a.raw --input b=${run_data}/b.raw --output ${run_out}/two
  STDOUT "output sum \\[2,3\\]" "output prod \\[2,3\\]"
  COMPARE ${run_out}/two/sum.raw ${run_data}/sum.raw ${run_out}/two/prod.raw ${run_data}/prod.raw)
nodra_run_check(input_unknown_name.two ARGS ${two} --input c=${run_data}/a.raw EXIT 1
  STDERR "--input c=...: the model's inputs are a b")
nodra_run_check(input_unknown_name.tiny ARGS ${tiny} --input a=${run_data}/a.raw EXIT 1
  STDERR "--input a=...: the model's inputs are image")
nodra_run_check(dynamic_without_shape.two ARGS ${two} EXIT 1
  STDERR "input a has the dynamic shape \\[\\?,3\\]: give it with --shape a=")
nodra_run_check(output.tiny CLEAN ${run_out}/tiny ARGS ${tiny} --output ${run_out}/tiny
  STDOUT "output prob \\[1,10\\]")

# --shape NAME=...: a named input, and the first input without a name.
nodra_run_check(shape.two ARGS ${two} --shape a=4,3 --fill 1.5
  STDOUT "input a \\[4,3\\] \\(constant\\)" "output sum \\[4,3\\]\\ntop 5: \\[0\\]=3 \\[1\\]=3 " "output prod \\[4,3\\]\\ntop 5: \\[0\\]=2\\.25 ")
nodra_run_check(shape.tiny ARGS ${tiny} --shape 1,3,16,16 --iterations 1
  STDOUT "input image \\[1,3,16,16\\]" "output prob \\[1,10\\]")

# --fill: random (reproducible by seed) and constant values for inputs without a file.
nodra_run_check(fill_random.two ARGS ${two} --shape a=1,3 --fill random --seed 3 --top 3
  STDOUT "input a \\[1,3\\] \\(random\\)" "input b \\[1,3\\] \\(random\\)"
         "output sum \\[1,3\\]\\ntop 3: \\[2\\]=-0\\.0561073 \\[0\\]=-0\\.14404 \\[1\\]=-0\\.864018\\n")
nodra_run_check(fill_constant.tiny ARGS ${tiny} --fill 0 --top 1
  STDOUT "input image \\[1,3,32,32\\] \\(constant\\)" "top 1: \\[[0-9]\\]=0\\.[0-9]+")
nodra_run_check(fill_bad ARGS ${tiny} --fill lots EXIT 2 STDERR "--fill takes pattern, random")

# --list-envs and --env N.
nodra_run_check(list_envs ARGS --list-envs STDOUT "^environments:\\n  0\\tcpu\\tCPU\\n")
nodra_run_check(env.tiny ARGS ${tiny} --env 0 --iterations 1 STDOUT "output prob \\[1,10\\]")
nodra_run_check(env.two ARGS ${two} --env 0 --shape a=2,3 --iterations 1
  STDOUT "output prod \\[2,3\\]")
nodra_run_check(env_unknown.tiny ARGS ${tiny} --env 99 EXIT 1
  STDERR "nodraCreate failed: -1" "nodra_run --list-envs")

# --warmup and --iterations: the latency line with its four figures.
set(latency "time per prediction \\[ms\\]: min [0-9.]+  median [0-9.]+  p90 [0-9.]+  max [0-9.]+\\n")
nodra_run_check(latency.tiny ARGS ${tiny} --warmup 2 --iterations 5
  STDOUT "${latency}" "\\(5 timed runs after 2 warm-up")
nodra_run_check(latency.two ARGS ${two} --shape a=3,3 --warmup 0 --iterations 1 --threads 3
  STDOUT "${latency}" "\\(1 timed runs after 0 warm-up, threads: 3\\)")
nodra_run_check(iterations_bad ARGS ${tiny} --iterations 0 EXIT 2 STDERR "--iterations takes 1")
# --warmup-time: at least one warm-up prediction even with --warmup 0, and the
# count actually run is the one printed.
nodra_run_check(warmup_time.tiny ARGS ${tiny} --warmup 0 --warmup-time 20 --iterations 2
  STDOUT "${latency}" "\\(2 timed runs after [1-9][0-9]* warm-up")
nodra_run_check(warmup_time_bad ARGS ${tiny} --warmup-time 600001 EXIT 2
  STDERR "--warmup-time takes 0 to 600000")

# --profile: the per-layer table with its time columns and the per-type profile;
# of 3 predictions the first is left out of the averages and of N.
set(profile_sections "profile:\\n====LayerInfo====\\nIndex\\tLayerName\\tLayerType\\tInferTime\\(Average\\)\\[us\\]"
  "====Profile\\(Grouped by LayerType\\)====" "====Profile\\(Summary\\)====\\nPredict Average Time\\[us\\]:[0-9]+\\tVariance\\[us\\^2\\]:[0-9]+\\tN:2\\n")
nodra_run_check(profile.tiny ARGS ${tiny} --profile --iterations 3 --warmup 0
  STDOUT ${profile_sections} "\\tconv1\\tConv2d/Relu\\[FUSED\\]\\t" STDOUT_NOT "====BlobInfo====")
nodra_run_check(profile.two ARGS ${two} --shape a=2,3 --profile --iterations 3 --warmup 0
  STDOUT ${profile_sections} "\\tsum\\tAdd\\t" STDOUT_NOT "====BlobInfo====")

# --no-fusion: the convolutions keep their own ReLU layers; the fixture's results
# stay exact.
nodra_run_check(no_fusion.tiny ARGS ${tiny} --no-fusion --profile --iterations 1
  STDOUT "\\tconv1\\tConv2d\\t" "\\trelu1\\tRelu\\t" "output prob \\[1,10\\]" STDOUT_NOT "FUSED")
nodra_run_check(no_fusion.two CLEAN ${run_out}/no_fusion
  ARGS ${two} --no-fusion --input a=${run_data}/a.raw --input b=${run_data}/b.raw
       --output ${run_out}/no_fusion
  COMPARE ${run_out}/no_fusion/sum.raw ${run_data}/sum.raw
          ${run_out}/no_fusion/prod.raw ${run_data}/prod.raw)

# --memory-mode: the in-place takeover gives the same results; a value past the
# mode bits is refused as a usage error.
nodra_run_check(memory_mode.two CLEAN ${run_out}/memory_mode
  ARGS ${two} --memory-mode 9 --input a=${run_data}/a.raw --input b=${run_data}/b.raw
       --output ${run_out}/memory_mode
  COMPARE ${run_out}/memory_mode/sum.raw ${run_data}/sum.raw
          ${run_out}/memory_mode/prod.raw ${run_data}/prod.raw)
nodra_run_check(memory_mode.range ARGS ${tiny} --memory-mode 32 EXIT 2
  STDERR "--memory-mode takes 0 to 31, not 32")

# The encryption tool: key file, round trip, hex key from the environment, refusals;
# nodra_run --key-file runs the encrypted model with the plain model's outputs.
add_test(NAME examples.nodra_encrypt
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:nodra_encrypt> -DMODEL=${tiny}
          -DRUN=$<TARGET_FILE:nodra_run>
          -DDIR=${CMAKE_CURRENT_BINARY_DIR}/nodra_encrypt_tests
          -P ${CMAKE_CURRENT_SOURCE_DIR}/tests/encrypt_check.cmake)
