# Every AVX-512 core runs in the tests on machines without AVX-512: each family's
# kernel test is built a second time on its emulated AVX-512 units
# (cmake/NodraAvx512Emulation.cmake). A new *_avx512.cpp gets its line here;
# core.simd.avx512_emulated_coverage fails until it has one.
include(${CMAKE_SOURCE_DIR}/cmake/NodraAvx512Emulation.cmake)

nodra_add_avx512_emulated_test(activation_gelu
  TESTS ${CMAKE_SOURCE_DIR}/tests/core/simd/activation_logarithmic_test.cpp)
nodra_add_avx512_emulated_test(activation_exponential)
nodra_add_avx512_emulated_test(attention
  TESTS ${CMAKE_SOURCE_DIR}/tests/core/simd/attention_kernel_test.cpp)
# The depthwise bodies, emulated, at -O0: the longest unit of the test build at -O1,
# left running alone at its end, for a test that runs about as fast either way
# (bench/notes/ci.md).
nodra_add_avx512_emulated_test(conv_depthwise OPTIMIZATION -O0)
# The im2col and pointwise cores hand their products to the AVX-512 sgemm, so their
# emulated tests carry the emulated sgemm unit as well: without it their AVX-512
# rows would call the native one and stop on a processor without AVX-512.
set(emulated_sgemm ${CMAKE_SOURCE_DIR}/library/core/simd/sgemm_avx512.cpp)
nodra_add_avx512_emulated_test(conv_fftconv1d)
# The frame and block forms run on the Winograd cores.
nodra_add_avx512_emulated_test(conv_frame_winograd
  SOURCES ${CMAKE_SOURCE_DIR}/library/core/simd/conv_winograd_avx512.cpp)
nodra_add_avx512_emulated_test(conv_block_winograd
  SOURCES ${CMAKE_SOURCE_DIR}/library/core/simd/conv_winograd_avx512.cpp)
nodra_add_avx512_emulated_test(conv_indirect)
nodra_add_avx512_emulated_test(conv_grouped_direct)
nodra_add_avx512_emulated_test(conv_im2col
  SOURCES ${CMAKE_SOURCE_DIR}/library/core/simd/conv_im2col_avx512.cpp ${emulated_sgemm})
nodra_add_avx512_emulated_test(conv_large_kernel)
nodra_add_avx512_emulated_test(conv_pointwise
  SOURCES ${CMAKE_SOURCE_DIR}/library/core/simd/conv_pointwise_avx512.cpp ${emulated_sgemm})
nodra_add_avx512_emulated_test(conv_single)
nodra_add_avx512_emulated_test(conv_winograd)
nodra_add_avx512_emulated_test(eltwise)
nodra_add_avx512_emulated_test(fft
  TESTS ${CMAKE_SOURCE_DIR}/tests/audio/fft_test.cpp
  SOURCES ${CMAKE_SOURCE_DIR}/library/audio/fft_avx512.cpp)
nodra_add_avx512_emulated_test(layer_norm)
nodra_add_avx512_emulated_test(pooling_2d_large)
# The one-dimensional Large kernel runs the two-dimensional element loops.
nodra_add_avx512_emulated_test(pooling_1d_large
  SOURCES ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_2d_large_avx512.cpp)
nodra_add_avx512_emulated_test(pooling_2d_pack8)
# The one-dimensional Pack8 kernel runs the two-dimensional block loops.
nodra_add_avx512_emulated_test(pooling_1d_pack8
  SOURCES ${CMAKE_SOURCE_DIR}/library/core/simd/pooling_2d_pack8_avx512.cpp)
nodra_add_avx512_emulated_test(pooling_nd_pack8
  TESTS ${CMAKE_SOURCE_DIR}/tests/core/simd/pooling_nd_test.cpp)
nodra_add_avx512_emulated_test(sgemm DEFINITIONS NODRA_SGEMM_AVX512_EMULATED=1)

nodra_check_avx512_emulation_coverage()
