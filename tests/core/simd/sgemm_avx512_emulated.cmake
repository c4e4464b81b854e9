# The sgemm tests of the AVX-512 family on machines without AVX-512: the kernels
# compiled with their instructions emulated (SIMDe, libsimde-dev) and linked ahead
# of the engine's archive, whose native AVX-512 kernels they replace in this one
# executable. The regular per-level runs skip the family where the processor
# lacks it.
find_path(NODRA_SIMDE_INCLUDE_DIR simde/x86/avx512.h)
if(NODRA_SIMDE_INCLUDE_DIR)
  set(emulated_sources
    ${CMAKE_CURRENT_LIST_DIR}/sgemm_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sgemm_avx512_emulation.cpp)
  add_executable(core_simd_sgemm_avx512_emulated_test ${emulated_sources})
  target_compile_definitions(core_simd_sgemm_avx512_emulated_test PRIVATE
    NODRA_SGEMM_AVX512_EMULATED=1)
  target_include_directories(core_simd_sgemm_avx512_emulated_test PRIVATE
    ${NODRA_SIMDE_INCLUDE_DIR})
  # Lane-by-lane emulation is slow unoptimised; the sanitizers stay on.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sgemm_avx512_emulation.cpp
    TARGET_DIRECTORY core_simd_sgemm_avx512_emulated_test
    PROPERTIES COMPILE_OPTIONS "-O2;-Wno-psabi")
  target_link_libraries(core_simd_sgemm_avx512_emulated_test PRIVATE
    nodra_test_support GTest::gtest_main)
  add_test(NAME core.simd.sgemm_avx512_emulated COMMAND core_simd_sgemm_avx512_emulated_test)
else()
  message(STATUS "SIMDe not found: the emulated AVX-512 sgemm test is not built")
endif()
