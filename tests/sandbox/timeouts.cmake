# Time-outs of the long sandbox tests, read by ctest after the discovered tests. Each is at least
# 2.6 times the slowest of the times measured on two cores (taskset -c 0,1) of a shared, loaded
# machine, so all are upper bounds: the test alone (ctest -R) and inside the whole suite (ctest,
# 8 jobs; the slower of two runs), built with the default and with the sanitize preset.
function(kavor_long_test name timeout)
  # Once the tests are discovered, a name that is not among them stops ctest.
  list(FIND sandbox_program_tests_TESTS ${name} found)
  if(DEFINED sandbox_program_tests_TESTS AND found EQUAL -1)
    message(FATAL_ERROR "no sandbox program test named ${name}")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
endfunction()

# Seconds, alone / in the suite: default 52 / 172, sanitize 71 / 198.
kavor_long_test(SandboxRun.CrashDuringRecoveryOfACrashedRunIsRecoveredToo 540)
# Default 35 / 157, sanitize 83 / 202.
kavor_long_test(SandboxRun.FailureAtEveryCallGivesItsCodeAndARecoverableState 540)
# Default 33 / 154, sanitize 81 / 142.
kavor_long_test(SandboxRun.CrashAfterEveryCallIsRecoveredByTheNextRun 400)
# Default 8 / 80, sanitize 32 / 171.
kavor_long_test(SandboxRun.ChecksOfTheHandlerRefuseWhatTheSystemGotWrong 480)
# Default 7 / 26, sanitize 20 / 156.
kavor_long_test(SandboxGrants.APlanTheJournalCannotHoldChangesNothing 420)
# Default on two cores beside another sweep while the machine built: 64; in the suite 188.
# Sanitize 126 / 215 (the sandbox tests only, 3 jobs) at 61 points; it now sweeps about 90, so
# half as much again.
kavor_long_test(SandboxRun.CrashInTheStepsForLeftoversAndKeptProcessesIsRecoveredByTheNextRun 840)
# Default 16 / 15, sanitize 14 / 26 (3 jobs; the sanitize suite of the sandbox tests only); seen
# at 131 inside the suite on a loaded machine.
kavor_long_test(SandboxRun.ProcessesOfAJobThatDidNotDrainAreEndedBeforeTheirRunIsRemoved 360)
# The next three were measured in a suite of 3 jobs, not 8: about five times the slowest.
# Alone on two cores / in the suite: default 14 / 17, sanitize 33 / 47.
kavor_long_test(SandboxGrants.VettingHoldsHandlesForTheDepthNotTheWidth 240)
# Default 10 / 22, sanitize 48 / 35.
kavor_long_test(SandboxGrants.RevocationHasNoSizeLimitAndLeavesScratchToItsRemoval 240)
# Default 15 / 24, sanitize 58 / 84.
kavor_long_test(SandboxRun.ManyFilesInTempNeverBlockARun 420)
