# Runs one command and checks its exit code, its standard output and error, and
# files it wrote. Run with cmake -P:
# Lists are separated by "@@" (a ';' would split the test's arguments).
#   -DCOMMAND=<command@@args...>
#   -DEXIT=<expected exit code>  (default 0)
#   -DSTDOUT=<regex@@...>         every regex must match the standard output
#   -DSTDOUT_NOT=<regex@@...>     no regex may match the standard output
#   -DSTDERR=<regex@@...>         every regex must match the standard error
#   -DCOMPARE=<written@@expected@@...> pairs of files that must be equal byte for byte
#   -DCLEAN=<directory>          removed before the command runs
# In the regexes \t and \n (backslash, letter) stand for a tab and a line feed.
foreach(list IN ITEMS COMMAND STDOUT STDOUT_NOT STDERR COMPARE)
  string(REPLACE "@@" ";" ${list} "${${list}}")
endforeach()
foreach(list IN ITEMS STDOUT STDOUT_NOT STDERR)
  string(REPLACE "\\t" "\t" ${list} "${${list}}")
  string(REPLACE "\\n" "\n" ${list} "${${list}}")
endforeach()
if(CLEAN)
  file(REMOVE_RECURSE ${CLEAN})
endif()
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT DEFINED EXIT)
  set(EXIT 0)
endif()
set(problems)
if(NOT code STREQUAL "${EXIT}")
  list(APPEND problems "exit code ${code}, expected ${EXIT}")
endif()
foreach(regex IN LISTS STDOUT)
  if(NOT out MATCHES "${regex}")
    list(APPEND problems "standard output does not match: ${regex}")
  endif()
endforeach()
foreach(regex IN LISTS STDOUT_NOT)
  if(out MATCHES "${regex}")
    list(APPEND problems "standard output matches: ${regex}")
  endif()
endforeach()
foreach(regex IN LISTS STDERR)
  if(NOT err MATCHES "${regex}")
    list(APPEND problems "standard error does not match: ${regex}")
  endif()
endforeach()
set(pairs ${COMPARE})
while(pairs)
  list(POP_FRONT pairs written expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${written} ${expected}
    RESULT_VARIABLE different OUTPUT_QUIET ERROR_QUIET)
  if(different)
    list(APPEND problems "${written} differs from ${expected}")
  endif()
endwhile()
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${problems}\n--- standard output:\n${out}--- standard error:\n${err}")
endif()
