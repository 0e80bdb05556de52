# The slowest tests and roughly how many seconds each took in the sanitized build on a busy
# machine (from a tree's Testing/Temporary/CTestCostData.txt). CTest starts the tests of the
# highest cost first, but a fresh clone has no cost data: without these, a minute-long daemon
# case could start last and keep the run going while the other cores idle. Names that no longer
# exist are passed over. Refresh the list when the slow cases change.
set(KELVO_SLOW_TESTS
  AppOperationsOwnerCrash.EveryLoadAfterAKilledCommitIsThePreviousOrNextRevision 349
  BackendAgreement.GeneratedProgramsEndTheSameWayInBothBackends 128
  LaneCommands.LaneDocumentVerifiedChangedAndAbsent 100
  UpdateDaemon.CheckStageApplyRestartIntoTheNewBuildWhichThenProvesStable 86
  LaneCommands.PackageLaneCheckStagesTheDebAndLeavesNoScratchRoot 84
  AgentsDaemon.WritersOfOneFileAtOnceLoseNoChange 80
  DaemonCredential.RotationSurvivesKillsAtAnyMoment 77
  UpdateDaemon.NewBuildKilledBeforeItIsStableIsRevertedAndHeldAtTheNextStart 70
  Enrolment.RotationKilledAtEachStepFinishesOnTheNextRun 62
  Enrolment.ActivationFailuresRollBackOnlyOnTheOneRefusal 45
  DecommissionCommand.FileCustodyResumesFromEveryCut 34
  DaemonRun.StalledSubmissionIsAbandonedAtTheDrainDeadline 34
  Client.KilledLoadsLeaveAUsableStoreThatStillRefusesRollback 33
  Broker.AnswersAreReadUpTo32MiB 33
  kelvo_daemon_credential_keyring_test 31
  DaemonHalt.StalledLaneIsReportedAtTheLimitAndAStopStillDrainsInTime 31
  kelvo_keyring_integration_tests 30
  SealKeyring.KilledInitAndRecoverNeverLeaveAStrayFile 30
  SealCommand.RecoveryInputRules 29
  ReadinessCommand.DaemonFoldsTheHubReadsIntoTheRecordAndTheExitStatus 29
  SealSyncStore.AKilledPutLeavesTheOldOrTheNewSlotNeverATornOne 28
  FileStoreCrash.AKilledCommitLeavesTheLastOrTheNextRevision 28
  HostBandwidthCycle.EventsStatusAndNextAttempt 27
  SealSync.AHeldLockMakesTheNextOperationBusyAfterAboutASecond 25
  HostBandwidthBenchmark.EveryWorkerCountGivesThePinnedChecksum 25
  SupportBundleCommand.RefusalsThenOnePrivateFileWithoutSecrets 24
  SealSync.PolicyDigestNeedsNothingButItsInput 24
  AttestCommand.AFailedHubUpdateKeepsTheOldKeyAndARerunCompletes 24
  local_pool.run_command_shows_one_job_end_to_end 23
  RunnerChild.BadRequestsAreRefusedEachWithItsSentence 23
  RunOnce.KilledInAnyPhaseResumesUnderOneCompletionKey 23
  DecommissionCommand.EachRefusalKeepsEverything 23
  kelvo_decommission_keyring_test 22
  UpdateDaemon.JoinDocumentIsReadFromTheSignedLaneOnEachAsk 22
  Tree.StopAtEveryStepOfApplyAndRollbackLeavesUsableTree 22
  JournalFileCrashTest.SurvivesSigkillAtRandomMoments 22
  DaemonRun.FarewellWithinTheDrainAndAStalledBeatCutAtItsDeadline 22
  AttestCommand.RefusesBeforeTouchingAnything 22
  TheaterDaemon.EachBadConfigurationIsReportedOnceWithItsCode 21
  SealCommand.EveryRefusedShapeGivesItsExactErrorAndContactsNothing 21
  Enrolment.RotationAnswersRefusedBeforeStagingLeaveTheRecordAlone 21
  Enrolment.RefusalsPrintTheirSentenceAndStopWhereTheyShould 21
  SealSync.PutChainsSnapshotsAndRefusesEveryStaleOrForeignExpectation 20
  DiagnosticsSend.ShowPrintsTheStagedBytesAndSendUploadsExactlyThose 20
)
