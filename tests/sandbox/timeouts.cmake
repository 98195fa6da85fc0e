# Time-outs of the long sandbox tests, read by ctest after the discovered tests. Each is about
# three times the slower of two times measured on two cores (taskset -c 0,1) of a shared,
# loaded machine, so both are upper bounds: the test alone, and the test inside the whole
# suite (ctest --preset default, 8 jobs).
function(kavor_long_test name timeout)
  # Once the tests are discovered, a name that is not among them stops ctest.
  list(FIND sandbox_program_tests_TESTS ${name} found)
  if(DEFINED sandbox_program_tests_TESTS AND found EQUAL -1)
    message(FATAL_ERROR "no sandbox program test named ${name}")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

# 52 s alone, 163 s in the suite.
kavor_long_test(SandboxRun.CrashDuringRecoveryOfACrashedRunIsRecoveredToo 480)
# 35 s alone, 137 s in the suite.
kavor_long_test(SandboxRun.FailureAtEveryCallGivesItsCodeAndARecoverableState 400)
# 33 s alone, 134 s in the suite.
kavor_long_test(SandboxRun.CrashAfterEveryCallIsRecoveredByTheNextRun 400)
# 8 s alone, 55 s in the suite.
kavor_long_test(SandboxRun.ChecksOfTheHandlerRefuseWhatTheSystemGotWrong 160)
# 7 s alone, 21 s in the suite.
kavor_long_test(SandboxGrants.APlanTheJournalCannotHoldChangesNothing 60)
