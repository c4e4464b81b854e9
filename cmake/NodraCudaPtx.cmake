# Counts the single-precision add, sub, mul and fma instructions that flush denormals
# (.ftz.f32) in the PTX files PTX (a ;-list) and fails unless the count is 0
# (EXPECT=none) or positive (EXPECT=some, for a fast-math build that shows the check
# sees them). Run as a script: cmake "-DPTX=a.ptx;b.ptx" -DEXPECT=none -P ...
set(total 0)
foreach(object IN LISTS PTX)
  file(READ ${object} ptx)
  if(NOT ptx MATCHES "\\.version ")
    message(FATAL_ERROR "no PTX in ${object}")
  endif()
  string(REGEX MATCHALL "[ \t](add|sub|mul|fma)(\\.r[nzmp])?\\.ftz(\\.sat)?\\.f32[ \t]" found
    "${ptx}")
  list(LENGTH found count)
  message(STATUS "${object}: ${count} flushing f32 instructions")
  math(EXPR total "${total} + ${count}")
endforeach()
if(EXPECT STREQUAL "none" AND NOT total EQUAL 0)
  message(FATAL_ERROR "${total} f32 add/sub/mul/fma instructions flush denormals")
elseif(EXPECT STREQUAL "some" AND total EQUAL 0)
  message(FATAL_ERROR "no flushing f32 instruction found in a fast-math build")
endif()
