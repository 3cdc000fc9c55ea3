# The Windows suite (run under Wine): the tests that describe behaviour the Windows build has,
# on the real Windows calls. What is left out, and why:
set(KORVAT_WINDOWS_SKIPPED_SUPPORT
  # zip_builder signs its archives' installers with the OpenSSL fixtures below.
  fixtures/zip_builder.cpp
  # They start programs with posix_spawn (the agent, node for DuckDB, python3 for cbor2): the
  # independent readers are Linux programs, so lap files are checked by the Linux suite.
  support/subprocess.cpp support/run_process.cpp support/duckdb_reader.cpp
  # An https server on the OpenSSL test PKI (the HTTP library has no TLS in the Windows build).
  fixtures/update_server.cpp
  # Starts and signals the agent for the system tests, which run on Linux only.
  support/agent_run.cpp
  # A private D-Bus session bus for the Linux tray.
  support/session_bus.cpp
  # The installer fixtures sign with OpenSSL CMS, the POSIX layer's signature format.
  fixtures/test_pki.cpp fixtures/test_installer.cpp)
# Test files not in the list yet: those that set POSIX variables (XDG_DOCUMENTS_DIR in
# ibt_collector, TZ in log), use pipes and fork (console events), Linux thread names and timer
# slack (small_platform; platform_win_test has the Windows side), the POSIX hive and key file
# (registry, data_protection, known_folders, file_lock texts), or the fixtures left out above: those
# that start programs (the agent: agent_process, store_crash; node: page_browser; a shell-script
# stand-in: browser, tray_icon), the D-Bus tray (tray_bus), and those on the OpenSSL test PKI or its
# signed installers (updater, installer_archive, installer_launch, code_signature) or an OpenSSL-made
# certificate (http_tls), and the Makefile's targets (make_targets: make with a shell-script cmake,
# a Linux build's tool; likewise the set-up scripts' tests in tests/scripts, which run the Linux
# set-up). The *_posix tests have nothing to run on Windows: shared_file_posix is
# the Linux lease's signal, live_views_posix a game object that shrinks under its view or whose
# name is given to a new object (a Windows mapping keeps its size, and its name, while a view of
# it is open), and the SIGBUS guard's answer to bus errors that a process sends with kill() or
# sigqueue() and to the kernel's other bus errors (a misaligned load under the alignment check)
# (Windows has no such signals: nothing raises them and nothing guards against them).
# interrupted_wait sends POSIX signals into the layer's waits (the Windows waits are not
# alertable: nothing cuts them short).
set(KORVAT_WINDOWS_TESTS
  # Windows semantics of every platform interface.
  platform/platform_win_test.cpp platform/registry_win_test.cpp frame_pacer/high_res_timer_test.cpp
  platform/tray_kit_win_test.cpp platform/code_signature_win_test.cpp
  # The built korvat-agent.exe: its PE subsystem, version resource and manifest, a run without
  # console or standard streams under its own file name, its stop on a plain close (taskkill
  # without /F) and with the tray's menu open, a folder error in its log, and its answers in
  # the console it was typed into. A console of the test's own stands in for cmd.exe's or
  # PowerShell's window: how such a shell shows the text (it does not wait for a windowed program,
  # so the text comes after its next prompt) can only be seen on Windows. Wine does not act on
  # all of the manifest either (no elevation prompts, no per-monitor scaling to see on a virtual
  # display), so its text is read back, not its effect.
  main/agent_binary_win_test.cpp
  # UTF-16 and path text (unpaired surrogates); iRacing file names that are not valid text and
  # the ledger's C runtime error texts.
  base/utf16_test.cpp games/iracing/ibt_ledger_text_test.cpp
  # A logoff's end-session messages and a plain close to the agent's hidden window and the tray's.
  platform/session_end_win_test.cpp
  # Settings over the real HKCU registry (redirected per test).
  config/settings_test.cpp
  # The recorder and the lap file's CBOR header.
  recorder/cbor_test.cpp recorder/frame_pool_test.cpp recorder/telemetry_recorder_test.cpp
  # The lap file the Linux suite's readers then check (KORVAT_WINDOWS_LAP_DIR).
  recorder/reference_lap_win_test.cpp
  base/channel_test.cpp runtime/shutdown_token_test.cpp base/text_test.cpp
  # Games, collectors' readers and recorders, pacing, client, synchronizer and page parts that
  # need no program started and no fixture of the list above.
  frame_pacer/frame_pacer_test.cpp games/ams2/ams2_reader_test.cpp games/ams2/ams2_recorder_test.cpp
  games/control_test.cpp games/f1/f1_packets_test.cpp
  games/f1/f1_reader_test.cpp games/f1/f1_recorder_test.cpp games/f1/f1_tables_test.cpp games/f1/ports_test.cpp
  platform/udp_socket_test.cpp platform/loopback_socket_test.cpp games/iracing/ibt_file_test.cpp
  games/iracing/iracing_config_test.cpp games/iracing/iracing_recorder_test.cpp
  games/iracing/session_info_test.cpp games/lookup_name_test.cpp games/shared_memory/page_text_test.cpp
  # The shared-memory games over real named file mappings, "Local\" and bare names.
  games/shared_memory/shared_memory_view_test.cpp games/shared_memory/game_views_test.cpp
  games/kunos/kunos_collector_test.cpp games/kunos/kunos_frames_test.cpp games/kunos/kunos_recorders_test.cpp
  games/kunos/ace_reader_test.cpp games/kunos/ace_recorder_test.cpp
  games/kunos/ac_sector_tracker_test.cpp games/kunos/lap_reset_detector_test.cpp
  games/r3e/r3e_reader_test.cpp games/r3e/r3e_recorder_test.cpp games/r3e/r3e_tables_test.cpp
  korvat_client/client_test.cpp main/args_test.cpp main/startup_test.cpp
  synchronizer/backoff_test.cpp synchronizer/throttled_reader_test.cpp
  synchronizer/disk_storage_test.cpp synchronizer/session_json_test.cpp updater/release_test.cpp
  web/pages_test.cpp
  # The service client, uploads and the synchronizer against the mock service, and the local
  # page's server and settings routes through a raw client, over Winsock on 127.0.0.1.
  korvat_client/auth_test.cpp korvat_client/http_test.cpp korvat_client/sign_in_test.cpp
  korvat_client/uploader_test.cpp
  synchronizer/worker_test.cpp synchronizer/synchronizer_run_test.cpp
  synchronizer/synchronizer_events_test.cpp
  web/server_test.cpp web/settings_test.cpp web/local_server_test.cpp)

# Cases that reach into the POSIX hive's files or key file (KORVAT_REGISTRY_ROOT), which Windows
# does not have, or that expect POSIX error numbers and texts (errno 98, strerror) or POSIX
# permission bits, or names that differ only in case (one file on Windows). Shared memory: a file
# mapping cannot be created empty, and "Local\" + name and the bare name are one mapping in a user
# session, so the cases that need an empty page or two distinct pages of one name have nothing to
# run on Windows. The page's port is bound for exclusive use on Windows, under which the closing
# connections of a stopped server can keep it taken, so the restart on the same port is Linux's case.
# The store stage's priority is read from Linux's per-thread nice values in /proc; a Windows thread
# starts at normal priority whatever its creator's.
set(KORVAT_WINDOWS_TEST_FILTER "-Settings.WriteFailureCarriesTheSystemText:\
Settings.PlainTokenStillLoadsWhenProtectingItFails:Settings.TokenProtectedWithAnotherKeyFailsToLoad:\
Settings.AutostartEnableTwiceLeavesOneQuotedValue:AppIni.FailedTemporaryWriteLeavesTheFileAsItWas:\
IbtFile.MissingFileFailsWithTheSystemError:\
SessionStore.UpperCaseParquetNameDoesNotKeepTheFolder:SharedMemoryView.EmptyMappingCannotBeMapped:\
SharedMemoryView.LocalNameIsPreferredOverBareOne:\
SharedMemoryView.TooSmallLocalFallsBackAndTheBareResultIsTheResult:\
SettingsRoutes.ARegistryFailureIsAnsweredAndRestartsNothing:WebServer.RestartsOnTheSamePortRightAfterAStop:\
UploadWorkerTest.StoreStageRunsAtNormalPriorityWhileTheWorkerRunsBelow")

foreach(file IN LISTS KORVAT_WINDOWS_SKIPPED_SUPPORT)
  list(REMOVE_ITEM KORVAT_TEST_SUPPORT ${CMAKE_CURRENT_SOURCE_DIR}/${file})
endforeach()
list(TRANSFORM KORVAT_WINDOWS_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
set(KORVAT_TESTS ${KORVAT_WINDOWS_TESTS})

# Samples for the installer check, signed at build time with osslsigncode and a test CA.
function(korvat_windows_signed_samples target)
  add_executable(korvat_sign_sample sign_sample.cpp)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/signed-samples)
  add_custom_command(OUTPUT ${dir}/signed.exe
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-signed-samples.sh $<TARGET_FILE:korvat_sign_sample> ${dir}
    DEPENDS korvat_sign_sample ${PROJECT_SOURCE_DIR}/scripts/make-signed-samples.sh
    COMMENT "Signing the installer samples")
  add_custom_target(korvat_signed_samples DEPENDS ${dir}/signed.exe)
  add_dependencies(${target} korvat_signed_samples)
  target_compile_definitions(${target} PRIVATE KORVAT_SIGNED_SAMPLES="${dir}")
endfunction()
