# npq_gtest_filter(VAR SUITE...): into VAR, the GoogleTest filter that runs every test except
# those of the suites named (none: every test), for a test program whose other suites need a
# layout of their own and run as separate tests.
function(npq_gtest_filter var)
  set(filter "*")
  if(ARGN)
    set(excluded ${ARGN})
    list(TRANSFORM excluded APPEND ".*")
    list(JOIN excluded ":" excluded)
    set(filter "*-${excluded}")
  endif()
  set(${var} "${filter}" PARENT_SCOPE)
endfunction()
