# mousesim run, whole sessions: the main job's exact output, a session with
# two serial mice and a PS/2 mouse, the same output for the same seed, and
# the plot of the pointers' paths.
# Arguments: -DMOUSESIM=<program> -DDATA=<this folder> -DSCRIPTS=<sample scripts> -DWORK=<scratch folder>.
include(${CMAKE_CURRENT_LIST_DIR}/run_mousesim.cmake)
file(MAKE_DIRECTORY ${WORK})

# With no option: a wheel mouse on COM1 and an extended PS/2 mouse, the
# built-in session, records from both mice, and a clean verdict.
run(COMMAND run ARGS --seed 1 EXIT 0)
file(READ ${DATA}/run/default-session.out expected)
expect_equal("the default session" "${out}" "${expected}")
expect_match("records from both mice" "${out}" "com1  record  move \\(40, 12\\).*ps2   record  move \\(-30, 20\\)")

run(COMMAND run ARGS --com1 wheel --com2 five-byte --driver com2=serfive --ps2 extended
    --script ${SCRIPTS}/three-mice.txt --seed 1 --format jsonl EXIT 0)
file(READ ${DATA}/run/three-mice.jsonl expected)
expect_equal("three mice" "${out}" "${expected}")

# A seed replays its run; without --seed the run takes SIM_SEED's.
run(COMMAND run ARGS --com1 wheel --ps2 extended --script ${SCRIPTS}/unplug.txt --seed 7 --format jsonl EXIT 0)
set(first "${out}")
run(COMMAND run ARGS --com1 wheel --ps2 extended --script ${SCRIPTS}/unplug.txt --seed 7 --format jsonl EXIT 0)
expect_equal("the same seed, the same run" "${out}" "${first}")
foreach(script unplug standby)
  run(COMMAND run ARGS --com1 wheel --ps2 extended --script ${SCRIPTS}/${script}.txt EXIT 0)
  expect_match("${script}" "${out}" "verifier: clean\n$")
endforeach()

# The plot: one panel per mouse with its path, presses and wheel steps; the
# output says where it went, before the verdict.
run(COMMAND run ARGS --plot ${WORK}/paths.svg EXIT 0)
expect_match("where the plot is" "${out}" "the pointer's path of each mouse is drawn in [^\n]*paths.svg\n[^\n]*verifier: clean\n$")
file(READ ${WORK}/paths.svg svg)
expect_match("an SVG document" "${svg}" "^<\\?xml[^\n]*\n<svg xmlns='http://www.w3.org/2000/svg'")
expect_match("a panel per mouse" "${svg}" ">com1 — 4 records</text>.*>ps2 — 4 records</text>")
expect_match("the paths" "${svg}" "<polyline [^>]*points='[0-9., ]+'/>.*<polyline ")
expect_match("a left press" "${svg}" "<title>left down</title>")
expect_match("a wheel step" "${svg}" "<title>wheel \\+1</title>")
expect_match("button 4" "${svg}" "<title>button 4 down</title>")
run(COMMAND run ARGS --plot ${WORK}/paths.svg --format jsonl EXIT 0)
expect_match("where the plot is, JSON" "${out}" "\\{\"event\":\"plot\",[^\n]*\"file\":\"[^\"]*paths.svg\"\\}\n\\{\"event\":\"verifier\"")
