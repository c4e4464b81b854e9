# Instruction-set translation units are recognised by their file-name suffix and
# alone get that set's compiler flags; everything else runs on any x86-64.
#   *_sse2.cpp    SSE2
#   *_avx2.cpp    AVX2 + FMA + F16C (+ AVX)
#   *_avx512.cpp  AVX-512 F/VL/DQ/BW (+ AVX2, FMA, F16C)
set(NODRA_FLAGS_SSE2 -msse2)
set(NODRA_FLAGS_AVX2 -mavx -mavx2 -mfma -mf16c)
set(NODRA_FLAGS_AVX512 -mavx -mavx2 -mfma -mf16c -mavx512f -mavx512vl -mavx512dq -mavx512bw)

function(nodra_apply_isa_flags)
  foreach(src IN LISTS ARGN)
    if(src MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${NODRA_FLAGS_AVX512}")
    elseif(src MATCHES "_avx2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${NODRA_FLAGS_AVX2}")
    elseif(src MATCHES "_sse2\\.cpp$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "${NODRA_FLAGS_SSE2}")
    endif()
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
set(NODRA_HOST_HAS_AVX512 OFF)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo nodra_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  if(nodra_cpu_flags MATCHES " avx512f( |$)" AND nodra_cpu_flags MATCHES " avx512vl( |$)"
      AND nodra_cpu_flags MATCHES " avx512dq( |$)" AND nodra_cpu_flags MATCHES " avx512bw( |$)")
    set(NODRA_HOST_HAS_AVX512 ON)
  endif()
endif()

# nodra_add_isa_test(<ctest name> <command...>): registers the command once per
# instruction-set level, each with its NODRA_DISABLE_* switches in the environment.
function(nodra_add_isa_test name)
  foreach(level IN LISTS NODRA_ISA_LEVELS)
    add_test(NAME ${name}.${level} COMMAND ${ARGN})
    if(NOT "${NODRA_ISA_ENV_${level}}" STREQUAL "")
      set_tests_properties(${name}.${level} PROPERTIES ENVIRONMENT "${NODRA_ISA_ENV_${level}}")
    endif()
    if(level STREQUAL "avx512" AND NOT NODRA_HOST_HAS_AVX512)
      set_tests_properties(${name}.${level} PROPERTIES DISABLED TRUE)
    endif()
  endforeach()
endfunction()
