# Run by ctest before (-DCLEAR=ON) and after the tests: ctest lists a skipped
# test without its reason, so this prints the reasons the test binaries wrote
# (skip_reasons.cpp) during this run.
if(CLEAR)
  file(REMOVE_RECURSE "${DIR}")
  return()
endif()
file(GLOB files "${DIR}/*")
set(lines "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" got)
  list(APPEND lines ${got})
endforeach()
if(lines)
  list(SORT lines)
  list(LENGTH lines n)
  list(JOIN lines "\n  " text)
  message("Skipped tests (${n}), with their reasons:\n  ${text}")
endif()
