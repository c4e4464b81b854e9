# ThreadSanitizer run of the built-in BLAS module's threading: products spread over
# the pool, posted to attached task sets, and the per-thread kernel scratch. The
# correctness sweeps are left to the kernel runs, and so are the cases that call the
# tile kernels and the packed forms on the calling thread only (tile runs, pre-packed
# A and B, rows of B, small-K tiles): there is no thread in them to race.
nodra_add_tsan_test(core.simd.sgemm_tsan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sgemm_test.cpp ${CMAKE_CURRENT_LIST_DIR}/simd_blas_module_test.cpp
  ARGS --gtest_filter=-Sgemm.EveryFamilyMatchesTheDoubleReferenceOnEveryPath:Sgemm.BetaAndLeadingDimensionOfC:Sgemm.TileRunsGiveTheBitsOfOneRun:Sgemm.PrepackedBGivesTheBitsOfTheUnpackedB:Sgemm.PrepackedAGivesTheBitsOfTheUnpackedA:Sgemm.SmallKTilesMatchTheDoubleReference:Sgemm.RowsOfBGiveTheBitsOfThePlainB:Sgemm.PrepackedABGivesTheBitsOfThePlainB)
