# mousesim run, every failure: a port without a mouse, registry values that
# change what the drivers do, drivers the verifier stops or finds leaking,
# and bad input refused with its line number before anything runs.
# Arguments: -DMOUSESIM=<program> -DWORK=<scratch folder> -DIMAGES=<faulty driver images>.
include(${CMAKE_CURRENT_LIST_DIR}/run_mousesim.cmake)
file(MAKE_DIRECTORY ${WORK})
set(ok "\"status\":\"0x00000000\"")

# No mouse answers on COM1: the start fails with the driver's one error-log
# entry (its ErrorCode is no message of the driver's table), the device is
# torn down and the driver unloaded; the machine stays clean.
run(COMMAND run ARGS --com1 none --format jsonl EXIT 0)
expect_match("no mouse" "${out}"
  "\"event\":\"eventlog\",[^\n]*\"device\":\"com1\",\"source\":\"serwheel\",\"ErrorCode\":\"0xC0000001\",\"FinalStatus\":\"0xC0000001\",\"size\":48,\"text\":null\\}\n[^\n]*\"event\":\"identify\",[^\n]*\"result\":\\{\"status\":\"0xC0000001\",\"kind\":0,\"decoder\":null,[^\n]*\n[^\n]*\"minor\":\"IRP_MN_START_DEVICE\",\"status\":\"0xC0000001\"\\}\n[^\n]*\"minor\":\"IRP_MN_REMOVE_DEVICE\",${ok}\\}\n[^\n]*\"removed\"[^\n]*\n[^\n]*\"unloaded\",[^\n]*\"serwheel\"\\}\n\\{\"event\":\"verifier\",[^\n]*\"verdict\":\"clean\"")
if(out MATCHES "\"event\":\"open\"")
  message(FATAL_ERROR "a device that did not start was opened:\n${out}")
endif()

# A five-byte mouse needs serfive: serwheel finds no mouse it knows.
run(COMMAND run ARGS --com1 five-byte --com2 five-byte --driver com2=serfive --format jsonl EXIT 0)
expect_match("serwheel and a five-byte mouse" "${out}" "\"com1\",\"minor\":\"IRP_MN_START_DEVICE\",\"status\":\"0xC0000001\"")
expect_match("serfive" "${out}" "\"com2\",\"after\":\"start\",\"result\":\\{${ok},\"kind\":1,\"decoder\":\"DecodeFiveByte\"")

# Registry values: the Parameters of every serial driver, a mouse's own
# hardware key overriding them, and WaitEventMask all ones, which turns the
# removal monitor off: unplugged, that mouse is not removed.
file(WRITE ${WORK}/values.reg "# sample rates\nParameters\\SampleRate=100\ncom2\\SampleRate=60\ncom1\\WaitEventMask=0xFFFFFFFF\n")
file(WRITE ${WORK}/values.txt "attributes com1\nattributes com2\ncom1: unplug\nwait 500\ncom2: unplug\n")
run(COMMAND run ARGS --com1 wheel --com2 three-button --registry ${WORK}/values.reg --script ${WORK}/values.txt
    --format jsonl EXIT 0)
expect_events("Parameters" "${out}" 1 "\"SampleRate\":100,")
expect_events("hardware key" "${out}" 2 "\"SampleRate\":60,")
action_events("${out}" 3 unmonitored)
expect_equal("no removal without the monitor" "${unmonitored}" "")
expect_events("monitored" "${out}" 5 "\"IRP_MN_SURPRISE_REMOVAL\",${ok}" "\"IRP_MN_REMOVE_DEVICE\",${ok}")

# A driver that leaks: the session runs, the verifier names the leak at the
# end and the exit status is 1.
run(COMMAND run ARGS --com1 three-button --driver com1=${IMAGES}/faulty_leak_pool.so --format jsonl EXIT 1)
expect_match("leak" "${out}"
  "\\{\"event\":\"verifier\",[^\n]*\"verdict\":\"POOL_LEAKED_AT_TEARDOWN\",\"leaks\":\\[\"POOL_LEAKED_AT_TEARDOWN: 1 block\\(s\\), 64 bytes with tag 'Leak'\"\\],[^\n]*\n$")
run(COMMAND run ARGS --com1 three-button --driver com1=${IMAGES}/faulty_leak_pool.so EXIT 1)
expect_match("leak in text" "${out}" "verifier: POOL_LEAKED_AT_TEARDOWN\n  POOL_LEAKED_AT_TEARDOWN: 1 block")

# A driver that completes its start twice: the verifier stops the machine
# there, and the rule and its detail are the last thing printed.
run(COMMAND run ARGS --com1 three-button --driver com1=${IMAGES}/faulty_complete_start_twice.so EXIT 1)
expect_match("stopped" "${out}"
  "verifier: IRP_COMPLETED_TWICE\n  IRP_COMPLETED_TWICE: IoCompleteRequest of an IRP already completed and freed \\(thread 'pnp manager', t=0ms\\)\n$")
run(COMMAND run ARGS --com1 three-button --driver com1=${IMAGES}/faulty_complete_start_twice.so --format jsonl EXIT 1)
expect_match("stopped, JSON" "${out}" "\"verdict\":\"IRP_COMPLETED_TWICE\",\"leaks\":\\[\\],\"detail\":\"IRP_COMPLETED_TWICE: ")
# A driver image that cannot be loaded: the device does not start.
run(COMMAND run ARGS --com1 three-button --driver com1=${WORK}/no-such-image.so --format jsonl EXIT 0)
expect_match("unloadable image" "${out}" "\"event\":\"loaded\",[^\n]*\"driver\":\"no-such-image\",\"status\":\"0xC000026C\"")

# Bad input: a message naming what is wrong (a file's line number), exit
# status 2, and nothing run.
file(WRITE ${WORK}/bad-line.txt "com1: move 1 2\n# fine so far\nps2: move 1 2\n")
file(WRITE ${WORK}/bad-registry.reg "Parameters\\SampleRate=100\ncom1\\NumberOfButtons=-3\n")
file(WRITE ${WORK}/good.txt "move 1 1\n")
foreach(case
    "--com1;trackball|unknown serial mouse 'trackball' for com1"
    "--ps2;optical|unknown PS/2 mouse 'optical'"
    "--com1;wheel;--script;${WORK}/bad-line.txt|script line 3: no mouse 'ps2' on this PC \\(it has com1\\)"
    "--com1;wheel;--registry;${WORK}/bad-registry.reg|registry line 2: '-3' is neither a REG_DWORD"
    "--com1;wheel;--script;${WORK}/missing.txt|cannot read script"
    "--com1;wheel;--registry;${WORK}/missing.reg|cannot read registry file"
    "--com1;wheel;--driver;com2=serfive|--driver com2=serfive: no serial mouse on 'com2'"
    "--com1;wheel;--driver;com1=sermouse|unknown driver 'sermouse'"
    "--seed;-4|--seed must be a number"
    "--format;xml|--format must be text or jsonl"
    "--com1;wheel;--plot;${WORK}/no-such-folder/path.svg|cannot write the plot"
    "--colour|unknown option '--colour'"
    "extra|unexpected argument 'extra'")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts -1 message)
  list(REMOVE_AT parts -1)
  run(COMMAND run ARGS ${parts} EXIT 2)
  expect_match("${case}" "${err}" "^mousesim run: ${message}")
  expect_equal("nothing ran for ${case}" "${out}" "")
endforeach()
