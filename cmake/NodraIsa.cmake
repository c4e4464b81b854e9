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

# nodra_add_isa_test(<ctest name> <command...>): registers the command once per
# instruction-set level, each with its NODRA_DISABLE_* switches in the environment.
function(nodra_add_isa_test name)
  foreach(level IN LISTS NODRA_ISA_LEVELS)
    add_test(NAME ${name}.${level} COMMAND ${ARGN})
    if(NOT "${NODRA_ISA_ENV_${level}}" STREQUAL "")
      set_tests_properties(${name}.${level} PROPERTIES ENVIRONMENT "${NODRA_ISA_ENV_${level}}")
    endif()
  endforeach()
endfunction()
