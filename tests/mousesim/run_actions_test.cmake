# mousesim run, every script action: what each line of a script leads to on
# a PC with a three-button serial mouse and a PS/2 wheel mouse. Runs under
# the seed of SIM_SEED, so the suite's seeds interleave it differently.
# Arguments: -DMOUSESIM=<program> -DDATA=<this folder> -DWORK=<scratch folder>.
include(${CMAKE_CURRENT_LIST_DIR}/run_mousesim.cmake)
file(MAKE_DIRECTORY ${WORK})

run(COMMAND run ARGS --com1 three-button --ps2 wheel --script ${DATA}/run/every-action.txt --format jsonl EXIT 0)
set(ok "\"status\":\"0x00000000\"")
set(com1 "\"device\":\"com1\"")

# Power-on: serwheel loaded, the mouse identified at the start and at the
# input thread's first open; the PS/2 stack with auxhook, settled on ID 3.
expect_match("power-on" "${out}"
  "^\\{\"event\":\"loaded\",[^\n]*\"driver\":\"serwheel\",${ok}\\}\n[^\n]*\"event\":\"identify\",[^\n]*${com1},\"after\":\"start\",\"result\":\\{${ok},\"kind\":2,\"decoder\":\"DecodeThreeByte\",\"MouseIdentifier\":4,\"NumberOfButtons\":3,\"baud\":1200,\"line\":\\[0,0,7\\]\\}\\}\n[^\n]*\"minor\":\"IRP_MN_START_DEVICE\",${ok}")
expect_match("auxhook" "${out}" "\"driver\":\"auxhook\",${ok}[^\n]*\n[^\n]*\"ps2\",\"minor\":\"IRP_MN_START_DEVICE\",${ok}")
expect_match("PS/2 ID" "${out}" "\"event\":\"device-id\",[^\n]*\"ps2\",\"id\":3\\}")
expect_match("first open" "${out}" "\"after\":\"first open\"[^\n]*\n[^\n]*\"event\":\"open\",[^\n]*${com1},${ok}")

# The user at the mice: a record for each movement, press and release; a
# wheel turned two steps away from the user.
expect_events("move" "${out}" 3 "\"event\":\"record\",[^\n]*\"LastX\":5,\"LastY\":5,")
expect_events("press" "${out}" 4 "\"ButtonFlags\":1,\"ButtonData\":0,\"RawButtons\":1,")
expect_events("release" "${out}" 5 "\"ButtonFlags\":2,\"ButtonData\":0,\"RawButtons\":0,")
expect_events("wheel" "${out}" 6 "\"device\":\"ps2\",[^\n]*\"ButtonFlags\":1024,\"ButtonData\":240,")

# WMI and attributes: the serial driver's port information; the PS/2 stack
# registers no WMI block and its port driver knows no attributes query.
expect_events("wmi" "${out}" 7 "\"event\":\"wmi\",[^\n]*${ok},\"block\":\\[1,0,0,3,0\\]\\}")
expect_events("attributes" "${out}" 8
  "\"event\":\"attributes\",[^\n]*${ok},\"MouseIdentifier\":4,\"NumberOfButtons\":3,\"SampleRate\":40,")
expect_events("PS/2 attributes" "${out}" 9 "\"event\":\"attributes\",[^\n]*\"status\":\"0xC0000010\"\\}")
expect_events("PS/2 wmi" "${out}" 10 "\"event\":\"wmi\",[^\n]*\"status\":\"0xC0000295\",\"block\":null\\}")

# Standby and back: system query and set, D3 for each started device; S0
# and D0, the serial mouse identified again, the PS/2 mouse reset.
expect_events("sleep" "${out}" 11
  "${com1},\"minor\":\"IRP_MN_QUERY_POWER\",\"state\":\"S3\",${ok}" "${com1},\"minor\":\"IRP_MN_SET_POWER\",\"state\":\"S3\""
  "${com1},\"minor\":\"IRP_MN_SET_POWER\",\"state\":\"D3\",${ok}" "\"ps2\",\"minor\":\"IRP_MN_SET_POWER\",\"state\":\"D3\",${ok}")
expect_events("resume" "${out}" 12
  "${com1},\"minor\":\"IRP_MN_SET_POWER\",\"state\":\"S0\"" "\"after\":\"return to D0\",\"result\":\\{${ok},\"kind\":2"
  "${com1},\"minor\":\"IRP_MN_SET_POWER\",\"state\":\"D0\",${ok}" "\"ps2\",\"minor\":\"IRP_MN_SET_POWER\",\"state\":\"D0\""
  "\"event\":\"device-id\",[^\n]*\"id\":3")
expect_events("reading after the resume" "${out}" 13 "\"LastX\":3,\"LastY\":0,")

# Stopped, the mouse is not read; started again it is identified and the
# handle that stayed open reads on; a second start has nothing to start.
expect_events("stop" "${out}" 14 "\"IRP_MN_QUERY_STOP_DEVICE\",${ok}" "\"IRP_MN_STOP_DEVICE\",${ok}")
action_events("${out}" 15 stopped)
expect_equal("no record while stopped" "${stopped}" "")
expect_events("start" "${out}" 16 "\"after\":\"start\",\"result\":\\{${ok}" "\"IRP_MN_START_DEVICE\",${ok}")
expect_events("start again" "${out}" 17 "\"event\":\"refused\",[^\n]*\"action\":\"start\",\"status\":\"0xC0000184\"")

# Close and open act on the input thread's handle: closed, the mouse has no
# power and what it is moved meanwhile is lost; a second close finds no
# handle; the first open identifies again, a second one has nothing to do.
expect_events("close" "${out}" 18 "\"event\":\"close\",[^\n]*${com1},${ok}")
action_events("${out}" 19 closed)
expect_equal("no record while closed" "${closed}" "")
expect_events("close again" "${out}" 20 "\"event\":\"close\",[^\n]*\"status\":\"0xC0000008\"")
expect_events("open" "${out}" 21 "\"after\":\"first open\",\"result\":\\{${ok}" "\"event\":\"open\",[^\n]*${ok}")
expect_events("open again" "${out}" 22 "\"event\":\"open\",[^\n]*${ok}")
action_events("${out}" 22 again)
if(again MATCHES "identify")
  message(FATAL_ERROR "a second open identified the mouse again:\n${again}")
endif()
expect_events("only the new movement" "${out}" 23 "\"LastX\":2,\"LastY\":0,")

# Unplugged, the driver finds the mouse gone: surprise removal, the input
# thread's close on the notification, the removal and the unload. Plugged in
# again the enumerator reports it anew and it is opened again.
expect_events("unplug" "${out}" 24 "\"IRP_MN_SURPRISE_REMOVAL\",${ok}" "\"event\":\"close\",[^\n]*${ok}"
  "\"IRP_MN_REMOVE_DEVICE\",${ok}" "\"event\":\"removed\"" "\"event\":\"unloaded\",[^\n]*\"serwheel\"")
expect_events("plug" "${out}" 25 "\"event\":\"loaded\",[^\n]*\"serwheel\"" "\"after\":\"start\",\"result\":\\{${ok}"
  "\"IRP_MN_START_DEVICE\",${ok}" "\"after\":\"first open\"" "\"event\":\"open\",[^\n]*${ok}")
expect_events("reading after the plug" "${out}" 26 "\"LastX\":7,\"LastY\":0,")

# Removal: the handle closed first, query remove and removal; afterwards
# there is nothing to open or remove.
expect_events("remove" "${out}" 27 "\"event\":\"close\",[^\n]*${ok}" "\"IRP_MN_QUERY_REMOVE_DEVICE\",${ok}"
  "\"IRP_MN_REMOVE_DEVICE\",${ok}" "\"event\":\"removed\"" "\"event\":\"unloaded\"")
expect_events("open a removed mouse" "${out}" 28 "\"event\":\"open\",[^\n]*\"status\":\"0xC000000E\"")
expect_events("remove again" "${out}" 29 "\"event\":\"refused\",[^\n]*\"action\":\"remove\",\"status\":\"0xC000000E\"")

# A PS/2 mouse unplugged falls silent; plugged in, the port driver resets it.
action_events("${out}" 31 unplugged)
expect_equal("no record while unplugged" "${unplugged}" "")
expect_events("PS/2 plug" "${out}" 32 "\"event\":\"device-id\",[^\n]*\"id\":3")
expect_events("PS/2 after the plug" "${out}" 33 "\"LastX\":1,\"LastY\":1,")

# The end: the PS/2 handle closed, its stack removed, auxhook unloaded, and
# the verifier's verdict last.
expect_match("shutdown" "${out}" "\"event\":\"close\",[^\n]*\"ps2\",${ok}\\}\n[^\n]*\"IRP_MN_QUERY_REMOVE_DEVICE\"[^\n]*\n[^\n]*\"IRP_MN_REMOVE_DEVICE\"[^\n]*\n[^\n]*\"removed\"[^\n]*\n[^\n]*\"unloaded\",[^\n]*\"auxhook\"\\}\n\\{\"event\":\"verifier\",[^\n]*\"verdict\":\"clean\",\"leaks\":\\[\\]\\}\n$")

# The trace: one event per request crossing a layer boundary, named by
# layer, with its platform name and final status.
file(WRITE ${WORK}/one-move.txt "move 1 0\n")
run(COMMAND run ARGS --com1 three-button --script ${WORK}/one-move.txt --trace --format jsonl EXIT 0)
expect_match("start through the class driver" "${out}"
  "\"event\":\"irp\",[^\n]*\"from\":\"pnp manager\",\"to\":\"com1/mouclass\",\"major\":\"IRP_MJ_PNP\",\"minor\":\"IRP_MN_START_DEVICE\",${ok},\"sent_ms\":")
expect_match("the class driver passes it on" "${out}"
  "\"from\":\"com1/mouclass\",\"to\":\"com1/serwheel\",\"major\":\"IRP_MJ_PNP\",\"minor\":\"IRP_MN_START_DEVICE\"")
expect_match("a control request to the port" "${out}"
  "\"from\":\"com1/serwheel\",\"to\":\"com1/serenum\",\"major\":\"IRP_MJ_DEVICE_CONTROL\",\"ioctl\":\"IOCTL_SERIAL_SET_RTS\",${ok}")
expect_match("through the enumerator" "${out}"
  "\"from\":\"com1/serenum\",\"to\":\"com1/serial\",\"major\":\"IRP_MJ_READ\",\"minor\":null,${ok}")
expect_match("internal requests by their own names" "${out}"
  "\"ioctl\":\"IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS\"[^\n]*\n.*\"ioctl\":\"IOCTL_INTERNAL_MOUSE_CONNECT\"")
expect_match("a read cancelled at the close" "${out}" "\"major\":\"IRP_MJ_READ\",\"minor\":null,\"status\":\"0xC0000120\"")
