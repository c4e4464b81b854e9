# Instruction-set translation units are recognised by their file-name suffix and
# alone get that set's compiler flags; everything else runs on any x86-64.
#   *_sse2.cpp    SSE2
#   *_avx2.cpp    AVX2 + FMA + F16C (+ AVX)
#   *_avx512.cpp  AVX-512 F/VL/DQ/BW (+ AVX2, FMA, F16C)
set(NODRA_FLAGS_SSE2 -msse2)
set(NODRA_FLAGS_AVX2 -mavx -mavx2 -mfma -mf16c)
set(NODRA_FLAGS_AVX512 -mavx -mavx2 -mfma -mf16c -mavx512f -mavx512vl -mavx512dq -mavx512bw)
# GCC 12's avx512fintrin.h gives the unmasked max, min and similar intrinsics a
# self-initialised local as their pass-through vector, which its own analysis then
# reports as uninitialised in every unit that inlines them (some 200 lines per build).
# Those two warnings are off in the AVX-512 units alone.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND NODRA_FLAGS_AVX512 -Wno-maybe-uninitialized -Wno-uninitialized)
endif()
# Every function of an instruction-set unit starts on a 64-byte line, and the unit's
# sections align to 64 bytes with them: a kernel's loops keep their place within the
# cache lines and fetch windows whatever the size of the code linked before them, so
# that a change elsewhere in the library does not move unchanged kernels' times. It
# trades some padding between the units' functions for layer times that other code
# does not move (bench/notes/models.md, "code placement"). The sanitizer build, which
# nothing times, keeps the compiler's own alignment.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Asan")
  foreach(isa IN ITEMS SSE2 AVX2 AVX512)
    list(APPEND NODRA_FLAGS_${isa} -falign-functions=64)
  endforeach()
endif()

# Kernel units compiled unoptimised in the sanitizer builds (the Asan build's library
# and its ThreadSanitizer copy), each as a unit of its own: their bodies instantiate
# so many specialised loops that the optimiser spends more time on them than the
# tests that run them take. Every access stays checked (unoptimised, more of them
# are). It trades slower runs of those cores for a shorter build: the AVX2 depthwise
# core (conv_depthwise_avx2.cpp) compiles in 20 s instead of 53 at -Og under ASan, 7
# instead of 14 under TSan, for runs of its entries of 2 s (bench/notes/ci.md).
set(NODRA_SAN_UNOPTIMISED_UNITS "conv_depthwise_avx2\\.cpp$")

# nodra_san_unoptimised(<out var> <source>): ON for a unit of
# NODRA_SAN_UNOPTIMISED_UNITS in a sanitizer build.
function(nodra_san_unoptimised out src)
  set(unoptimised OFF)
  if(CMAKE_BUILD_TYPE STREQUAL "Asan" AND src MATCHES "${NODRA_SAN_UNOPTIMISED_UNITS}")
    set(unoptimised ON)
  endif()
  set(${out} ${unoptimised} PARENT_SCOPE)
endfunction()

function(nodra_apply_isa_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx512\\.cpp$")
      set(flags ${NODRA_FLAGS_AVX512})
    elseif(src MATCHES "_avx2\\.cpp$")
      set(flags ${NODRA_FLAGS_AVX2})
    elseif(src MATCHES "_sse2\\.cpp$")
      set(flags ${NODRA_FLAGS_SSE2})
    else()
      continue()
    endif()
    nodra_san_unoptimised(unoptimised ${src})
    if(unoptimised)
      list(APPEND flags -O0)
    endif()
    set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${flags}")
  endforeach()
endfunction()

# The instruction-set levels a kernel test runs at: the switches each level sets.
set(NODRA_ISA_LEVELS avx512 avx2 sse2 nosimd)
set(NODRA_ISA_ENV_avx512 "")
set(NODRA_ISA_ENV_avx2 "NODRA_DISABLE_AVX512=1")
set(NODRA_ISA_ENV_sse2 "NODRA_DISABLE_AVX512=1;NODRA_DISABLE_AVX2=1;NODRA_DISABLE_FMA=1;NODRA_DISABLE_AVX=1;NODRA_DISABLE_F16C=1")
set(NODRA_ISA_ENV_nosimd "NODRA_DISABLE_AVX512=1;NODRA_DISABLE_AVX2=1;NODRA_DISABLE_FMA=1;NODRA_DISABLE_AVX=1;NODRA_DISABLE_F16C=1;NODRA_DISABLE_SSE2=1")

# The AVX-512 level on a processor without AVX-512 F/VL/DQ/BW selects exactly what
# the AVX2 level selects: its runs would repeat the .avx2 runs. They are registered
# but disabled there (ctest lists them as not run); the AVX-512 cores themselves are
# tested through the emulated build (cmake/NodraAvx512Emulation.cmake). The tests
# run where they are configured.
# NODRA_HOST_HAS_AVX2 (AVX2, FMA and F16C: the AVX2 units' set) is the same record
# for the emulated AVX-512 units, which build on it where it is there.
set(NODRA_HOST_HAS_AVX512 OFF)
set(NODRA_HOST_HAS_AVX2 OFF)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo nodra_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  if(nodra_cpu_flags MATCHES " avx512f( |$)" AND nodra_cpu_flags MATCHES " avx512vl( |$)"
      AND nodra_cpu_flags MATCHES " avx512dq( |$)" AND nodra_cpu_flags MATCHES " avx512bw( |$)")
    set(NODRA_HOST_HAS_AVX512 ON)
  endif()
  if(nodra_cpu_flags MATCHES " avx2( |$)" AND nodra_cpu_flags MATCHES " fma( |$)"
      AND nodra_cpu_flags MATCHES " f16c( |$)")
    set(NODRA_HOST_HAS_AVX2 ON)
  endif()
endif()
# Where the processor lacks AVX-512, no test runs the native AVX-512 units (their
# levels are disabled, the emulated builds stand in), so the sanitizer build compiles
# them unoptimised and uninstrumented: it trades GCC's optimiser-dependent warnings in
# those units for a shorter build (conv_depthwise_avx512.cpp; bench/notes/ci.md).
if(CMAKE_BUILD_TYPE STREQUAL "Asan" AND NOT NODRA_HOST_HAS_AVX512)
  list(APPEND NODRA_FLAGS_AVX512 -O0 -fno-sanitize=all)
endif()

# nodra_add_isa_test(<ctest name> [ONE_LEVEL] [ANY_LEVEL <names...>] COMMAND <command...>):
# registers the command once per instruction-set level, each with its NODRA_DISABLE_*
# switches in the environment. The cases ANY_LEVEL names (suites, or Suite.Case) select
# nothing by level: they run at NODRA_ISA_FULL_LEVEL only, which lists them in
# NODRA_TEST_ANY_LEVEL so that the program fails any of them that asks for the kernel
# level (tests/support/level_check); the other levels leave them out of their filter.
# ONE_LEVEL (every case of the file is named so) registers the full level alone: the
# other levels would have nothing left to run.
# The full level is AVX2: never disabled, and it runs on any processor (selecting
# what SSE2 does where AVX2 is absent).
set(NODRA_ISA_FULL_LEVEL avx2)
function(nodra_add_isa_test name)
  cmake_parse_arguments(ISA "ONE_LEVEL" "" "ANY_LEVEL;COMMAND" ${ARGN})
  set(excluded)
  foreach(any IN LISTS ISA_ANY_LEVEL)
    if(any MATCHES "^([^.]+)\\.(.+)$")
      list(APPEND excluded "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}/*.${CMAKE_MATCH_2}"
        "*/${CMAKE_MATCH_1}.${CMAKE_MATCH_2}" "*/${CMAKE_MATCH_1}.${CMAKE_MATCH_2}/*")
    else()
      list(APPEND excluded "${any}.*" "${any}/*" "*/${any}.*" "*/${any}/*")
    endif()
  endforeach()
  string(JOIN ":" excluded ${excluded})
  string(JOIN ":" any_names ${ISA_ANY_LEVEL})
  set(levels ${NODRA_ISA_LEVELS})
  if(ISA_ONE_LEVEL)
    set(levels ${NODRA_ISA_FULL_LEVEL})
  endif()
  foreach(level IN LISTS levels)
    set(command ${ISA_COMMAND})
    set(environment ${NODRA_ISA_ENV_${level}})
    if(ISA_ANY_LEVEL AND level STREQUAL NODRA_ISA_FULL_LEVEL)
      list(APPEND environment "NODRA_TEST_ANY_LEVEL=${any_names}")
    elseif(ISA_ANY_LEVEL)
      set(filtered OFF)
      set(narrowed)
      foreach(arg IN LISTS command)
        if(arg MATCHES "^--gtest_filter=(.*)$")
          set(filter "${CMAKE_MATCH_1}")
          if(filter MATCHES "-")
            set(arg "${arg}:${excluded}")
          else()
            set(arg "${arg}-${excluded}")
          endif()
          set(filtered ON)
        endif()
        list(APPEND narrowed "${arg}")
      endforeach()
      if(NOT filtered)
        list(APPEND narrowed "--gtest_filter=*-${excluded}")
      endif()
      set(command ${narrowed})
    endif()
    add_test(NAME ${name}.${level} COMMAND ${command})
    if(environment)
      set_tests_properties(${name}.${level} PROPERTIES ENVIRONMENT "${environment}")
    endif()
    if(level STREQUAL "avx512" AND NOT NODRA_HOST_HAS_AVX512)
      set_tests_properties(${name}.${level} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()

# nodra_batch_isa_sources(<out var> <sources...>): the sources with the SSE2 and the
# AVX2 files compiled in batches like the others (CMake's own batches leave out
# files with flags of their own): each batch is a generated unit that includes
# several files of one set and carries that set's suffix, so it gets that set's
# flags. Batches are UNITY_BUILD_BATCH_SIZE files (CMAKE_UNITY_BUILD_BATCH_SIZE, 8 if
# unset). AVX-512 files stay single: an emulated AVX-512 test links its own build of
# one family's unit ahead of the engine's archive, which needs each native unit to be
# an archive member of its own. ctest library.unity_names_<set> compiles each set's
# files as one unit, so a clash between two of them fails whatever the batches.
# The batches and the unoptimised units come first in the list: ninja starts a
# target's separately compiled files in that order, and the longest units, started
# last, would leave one core idle at the end (the fuzz build; bench/notes/ci.md).
function(nodra_batch_isa_sources out)
  set(batch_size 8)
  if(CMAKE_UNITY_BUILD_BATCH_SIZE)
    set(batch_size ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  endif()
  set(sources ${ARGN})
  foreach(isa IN ITEMS sse2 avx2)
    set(files ${sources})
    list(FILTER files INCLUDE REGEX "_${isa}\\.cpp$")
    list(FILTER sources EXCLUDE REGEX "_${isa}\\.cpp$")
    # The unoptimised units keep their own flags, so they stay single.
    foreach(src IN LISTS files)
      nodra_san_unoptimised(unoptimised ${src})
      if(unoptimised)
        list(REMOVE_ITEM files ${src})
        list(PREPEND sources ${src})
      endif()
    endforeach()
    list(SORT files)
    set(batch 0)
    while(files)
      list(LENGTH files count)
      if(count GREATER batch_size)
        set(count ${batch_size})
      endif()
      set(content "// Generated by cmake/NodraIsa.cmake: a batch of ${isa} sources.\n")
      foreach(index RANGE 1 ${count})
        list(POP_FRONT files src)
        string(APPEND content "#include \"${src}\"\n")
      endforeach()
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/isa_batches/isa_batch_${batch}_${isa}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
      list(PREPEND sources ${unit})
      math(EXPR batch "${batch} + 1")
    endwhile()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
