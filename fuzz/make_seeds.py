#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Each seed is a small, meaningful input in the target's input format (the
comment at the top of each harness in fuzz/harness/ describes it): real
packets of each serial protocol, one request per code and interesting length,
registry values of each type, the launcher's example command lines, PS/2
resets with bytes injected at their steps. Inputs kept because they once
found a fault live in the same folders under their own names; this script
leaves them alone.

Run it after changing an input format: python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Sizes on the host the fuzz targets run on (64-bit pointers).
CONNECT_DATA = 16
HOOK_MOUSE = 40
WNODE_SINGLE_INSTANCE_DATA = 64  # offsetof(WNODE_SINGLE_INSTANCE, VariableData)
WNODE_SINGLE_ITEM_DATA = 68
WNODE_TOO_SMALL = 52
ALL_DATA_OFFSET = 72
PORT_INFO_BLOCK = 20


def u16(v):
    return struct.pack('<H', v & 0xFFFF)


def u32(v):
    return struct.pack('<I', v & 0xFFFFFFFF)


def length(n):
    """A length as FuzzInput::Length reads it."""
    return bytes([n]) if n < 64 else b'\xf0' + u16(n)


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(bytes(data))


# ---- serial packets, as the modeled mice send them

def microsoft(buttons, dx, dy):
    return [0x40 | ((buttons & 1) << 5) | ((buttons & 2) << 3) | (((dy >> 6) & 3) << 2) | ((dx >> 6) & 3),
            dx & 0x3F, dy & 0x3F]


def ballpoint(buttons, dx, dy):
    b = microsoft(buttons, dx, dy)
    b[0] = (b[0] & 0x70) | 0x40 | (((dy >> 6) & 3) << 2) | ((dx >> 6) & 3)
    return b + [((dx >> 8) & 1) | (((dy >> 8) & 1) << 1)]


def wheel(buttons, dx, dy, steps):
    return microsoft(buttons, dx, dy) + [(0x10 if buttons & 4 else 0) | (-steps & 0x0F)]


def wheel5(buttons, dx, dy):
    b4, b5 = buttons & 8, buttons & 16
    code = 0x0 if b4 and b5 else 0x1 if b4 else 0xF if b5 else 0x8
    return microsoft(buttons, dx, dy) + [0x20 | (0x10 if buttons & 4 else 0) | code]


def c_series(buttons, dx, dy):
    b0 = 0x80 | (0x10 if dx >= 0 else 0) | (0x08 if dy < 0 else 0) | ((buttons & 1) << 2) | (
        (buttons & 4) >> 1) | ((buttons & 2) >> 1)
    return [b0, abs(dx) & 0x7F, abs(dy) & 0x7F]


def five_byte(buttons, dx, dy):
    pressed = ((buttons & 1) << 2) | (buttons & 2) | ((buttons & 4) >> 2)
    x1, y1 = int(dx / 2), int(dy / 2)
    return [0x80 | (~pressed & 7), x1 & 0xFF, -y1 & 0xFF, (dx - x1) & 0xFF, -(dy - y1) & 0xFF]


def decoders():
    # First byte: the ByteIndex another decoder left (bits 0-2), the wheel
    # decoder's five-button coding (bit 3).
    write('three_byte', {
        'moves-and-buttons': [0] + microsoft(0, 5, -3) + microsoft(1, 0, 0) + microsoft(2, -100, 100) +
        microsoft(0, 127, -128),
        'middle-button': [0] + microsoft(0, 1, 1) + [0x20] + microsoft(0, 0, 0) + [0x00],
        'from-the-middle-of-a-packet': [2] + [0x05] + microsoft(1, 2, 2) + [0x15, 0x40] + microsoft(0, -1, -1),
    })
    write('ballpoint', {
        'moves-and-buttons': [0] + ballpoint(0, 5, -3) + ballpoint(1, 200, -200) + ballpoint(2, -256, 255),
        'from-the-middle-of-a-packet': [3] + [0x01] + ballpoint(3, 1, 1),
    })
    write('wheel', {
        'wheel-both-ways': [0] + wheel(1, 1, 0, 1) + wheel(1, 0, 0, -1) + wheel(4, -20, 30, 0) + wheel(0, 0, 0, 7),
        'five-button-coding': [8] + wheel5(8, 0, 0) + wheel5(24, 0, 0) + wheel5(16, 3, -3) + wheel5(0, 0, 0),
        'three-byte-packets-between': [0] + microsoft(1, 3, 3) + wheel(0, 0, 0, 1) + [0x15, 0x2A],
        'from-the-last-byte': [4] + [0x0F] + wheel(2, -5, 5, -2),
    })
    write('c_series', {
        'moves-and-buttons': [0] + c_series(0, 5, -3) + c_series(1, -127, 127) + c_series(6, 0, 0),
        'from-the-middle-of-a-packet': [1] + [0x11] + c_series(2, 4, 4),
    })
    write('five_byte', {
        'moves-and-buttons': [0] + five_byte(0, 5, -3) + five_byte(1, -240, 240) + five_byte(7, 1, 1),
        'from-the-middle-of-a-packet': [3] + [0x01, 0x02] + five_byte(2, 10, -10),
    })


# ---- the serial device's internal requests

ATTRIBUTES, CONNECT, DISCONNECT, ENABLE, DISABLE = range(5)


def request(code_selector, input_length, output_length, flags=0, extra=b''):
    return bytes([0, code_selector]) + length(input_length) + length(output_length) + bytes([flags]) + bytes(
        input_length) + extra


def serial_internal():
    connect = request(CONNECT, CONNECT_DATA, 0)
    write('serial_internal', {
        'attributes-one-byte-short': [1] + list(request(ATTRIBUTES, 0, 11)),
        'attributes-exact': [1] + list(request(ATTRIBUTES, 0, 12)),
        'attributes-larger-at-dispatch-level': [1] + list(request(ATTRIBUTES, 4, 20, flags=2)),
        'connect-short': [1] + list(request(CONNECT, CONNECT_DATA - 1, 0)),
        'connect-open-move-close': [1] + list(connect) + [1, 5, 2],
        'connect-longer-at-dispatch-level-open-twice': [2] + list(request(CONNECT, CONNECT_DATA + 8, 4, flags=2)) +
        [1, 0x80, 1, 3, 2, 2],
        'connect-twice': [1] + list(connect + connect),
        'connect-without-service-then-properly': [1] + list(request(CONNECT, CONNECT_DATA, 0, flags=4) + connect) +
        [1, 9],
        'connect-nothing': [1] + list(request(CONNECT, CONNECT_DATA, 0, flags=8)) + [1, 1],
        'open-before-connect': [1, 1, 7, 3],
        'disconnect-enable-disable': [1] + list(request(DISCONNECT, 0, 0) + request(ENABLE, 0, 0) +
                                                request(DISABLE, 4, 4, flags=2)),
        'attributes-after-open': [1] + list(connect) + [1, 1] + list(request(ATTRIBUTES, 0, 12)),
        'other-mouse-code': [1, 0, 0xC3] + list(u16(0x123)) + [8, 8, 0] + [0] * 8,
        'any-code': [1, 0, 0xE0] + list(u32(0x0022C013)) + [4, 4, 2] + [0] * 4,
        'flush': [1, 3],
    })


# ---- auxhook's requests

A_CONNECT, A_HOOK, A_DISCONNECT, A_ENABLE, A_ATTRIBUTES = range(5)
MOUSE_RESETTING, MOUSE_IDLE, Z_MOVEMENT = 5, 0, 3


def aux_request(code_selector, n, flags=0, body=None):
    body = bytes(n) if body is None else body
    return bytes([0, code_selector]) + length(n) + bytes([flags]) + body


def hook_body(context=0x1111, call_context=0x3333):
    # Context, IsrRoutine, IsrWritePort, QueueMousePacket, CallContext; the
    # routines are chosen by the flags.
    return struct.pack('<QQQQQ', context, 0, 0, 0, call_context)


def call_hook(byte, state, substate, answer=0):
    return bytes([1, byte, state, substate, answer])


def auxhook_requests():
    connect = aux_request(A_CONNECT, CONNECT_DATA)
    hook = aux_request(A_HOOK, HOOK_MOUSE, body=hook_body())
    # An extended mouse's reset as the hook sees it from the port driver's
    # ID answer on: the filter's rates, its ID request, the ID 5.
    activation = (call_hook(0xFA, MOUSE_RESETTING, 0) + call_hook(0x03, MOUSE_RESETTING, 28) +
                  b''.join(call_hook(0xFA, MOUSE_RESETTING, 28) for _ in range(9)) +
                  call_hook(0x05, MOUSE_RESETTING, 28))
    packets = (call_hook(0xC9, MOUSE_IDLE, 0) + call_hook(0x01, 1, 0) + call_hook(0x02, 2, 0) +
               call_hook(0xFF, Z_MOVEMENT, 0))
    write('auxhook_requests', {
        'connect-open-deliver-close': [1] + list(connect) + [3, 0, 2, 1, 0, 5, 0xFB, 3, 1],
        'connect-short': [1] + list(aux_request(A_CONNECT, CONNECT_DATA - 1)),
        'connect-twice': [1] + list(connect + connect),
        'connect-null-buffer': [1] + list(aux_request(A_CONNECT, CONNECT_DATA, flags=1)),
        'open-before-connect': [1, 3, 0],
        'hook-short': [1] + list(aux_request(A_HOOK, HOOK_MOUSE - 1)),
        'hook-extended-activation-and-packets': [1] + list(hook + activation + packets),
        'hook-resends': [1] + list(hook + call_hook(0xFA, MOUSE_RESETTING, 0) + call_hook(0x03, MOUSE_RESETTING, 28) +
                                   b''.join(call_hook(0xFE, MOUSE_RESETTING, 28) for _ in range(6))),
        'hook-unexpected-answer': [1] + list(hook + call_hook(0xFA, MOUSE_RESETTING, 0) +
                                             call_hook(0x03, MOUSE_RESETTING, 28) +
                                             call_hook(0xAA, MOUSE_RESETTING, 28)),
        'hook-chained-upper-routine': [1] + list(aux_request(A_HOOK, HOOK_MOUSE, flags=0x08, body=hook_body()) +
                                                 call_hook(0x10, MOUSE_IDLE, 0, 0x07) +
                                                 call_hook(0x10, MOUSE_IDLE, 0, 0x03) +
                                                 call_hook(0x10, MOUSE_IDLE, 0, 0x00)),
        'hook-without-write-routine': [1] + list(aux_request(A_HOOK, HOOK_MOUSE, flags=0x10, body=hook_body()) +
                                                 activation),
        'hook-longer': [1] + list(aux_request(A_HOOK, HOOK_MOUSE + 8, body=hook_body() + bytes(8)) +
                                  call_hook(0x08, 4, 0)),
        'disconnect-enable-attributes': [1] + list(aux_request(A_DISCONNECT, 0) + aux_request(A_ENABLE, 0) +
                                                   aux_request(A_ATTRIBUTES, 12)),
        'any-code': [1, 0, 0xE0] + list(u32(0x000B0003)) + [4, 0, 0, 0, 0, 0],
    })


# ---- WMI requests

(QUERY_ALL_DATA, QUERY_SINGLE_INSTANCE, CHANGE_SINGLE_INSTANCE, CHANGE_SINGLE_ITEM, ENABLE_EVENTS, DISABLE_EVENTS,
 ENABLE_COLLECTION, DISABLE_COLLECTION, REGINFO, EXECUTE_METHOD) = range(10)
OWN, PDO, CLASS, ANY = 0, 5, 6, 7
PORT_INFO, OTHER_BLOCK = 0, 2


def wmi(minor, size, provider=OWN, block=PORT_INFO, instance=0, offset=0, data_size=0, item=0, update=0):
    return (bytes([minor, provider]) + (u32(0x1234567) if provider == ANY else b'') + bytes([block]) +
            bytes([update]) + length(size) + bytes([instance]) + u16(offset) + u16(data_size) + bytes([item]))


def serial_wmi():
    single = WNODE_SINGLE_INSTANCE_DATA
    write('serial_wmi', {
        'query-single-exact': [1, 0, 3] + list(wmi(QUERY_SINGLE_INSTANCE, single + PORT_INFO_BLOCK)),
        'query-single-one-byte-short': [1, 0, 3] + list(wmi(QUERY_SINGLE_INSTANCE, single + PORT_INFO_BLOCK - 1)),
        'query-single-data-further-in': [1, 0, 2] + list(wmi(QUERY_SINGLE_INSTANCE, 120, offset=20)),
        'query-single-other-instance': [1, 0, 2] + list(wmi(QUERY_SINGLE_INSTANCE, 100, instance=1)),
        'query-single-header-short': [1, 0, 2] + list(wmi(QUERY_SINGLE_INSTANCE, single - 1)),
        'query-all-exact': [1, 4, 5] + list(wmi(QUERY_ALL_DATA, ALL_DATA_OFFSET + PORT_INFO_BLOCK)),
        'query-all-short': [1, 4, 5] + list(wmi(QUERY_ALL_DATA, ALL_DATA_OFFSET + 3)),
        'query-all-smaller-than-too-small': [1, 0, 2] + list(wmi(QUERY_ALL_DATA, WNODE_TOO_SMALL - 1)),
        'registration': [1, 0, 2] + list(wmi(REGINFO, 4096)),
        'registration-short': [1, 0, 2] + list(wmi(REGINFO, 4) + wmi(REGINFO, 3) + wmi(REGINFO, 0, update=1)),
        'change-instance': [1, 0, 2] + list(wmi(CHANGE_SINGLE_INSTANCE, single + 20, data_size=20) +
                                            wmi(CHANGE_SINGLE_INSTANCE, single + 20, instance=1) +
                                            wmi(CHANGE_SINGLE_INSTANCE, single + 20, offset=20, data_size=21)),
        'change-item': [1, 0, 2] + list(wmi(CHANGE_SINGLE_ITEM, WNODE_SINGLE_ITEM_DATA + 4, data_size=4, item=3) +
                                        wmi(CHANGE_SINGLE_ITEM, WNODE_SINGLE_ITEM_DATA - 1)),
        'events-collection-method': [1, 0, 2] + list(b''.join(wmi(m, 64) for m in (
            ENABLE_EVENTS, DISABLE_EVENTS, ENABLE_COLLECTION, DISABLE_COLLECTION, EXECUTE_METHOD))),
        'unknown-block': [1, 0, 2] + list(bytes([QUERY_SINGLE_INSTANCE, OWN, 3]) + bytes(range(16)) +
                                          bytes([0]) + length(100) + bytes([0]) + u16(0) + u16(0) + bytes([0])),
        'second-block': [1, 1, 2] + list(wmi(QUERY_ALL_DATA, 100, block=OTHER_BLOCK) +
                                         wmi(QUERY_SINGLE_INSTANCE, 100, block=OTHER_BLOCK) +
                                         wmi(CHANGE_SINGLE_INSTANCE, 100, block=OTHER_BLOCK, data_size=4)),
        'for-other-providers': [1, 0, 2] + list(wmi(QUERY_ALL_DATA, 100, provider=PDO) +
                                                wmi(REGINFO, 100, provider=CLASS) +
                                                wmi(QUERY_SINGLE_INSTANCE, 100, provider=ANY)),
        'not-wmi': [1, 0, 2] + list(wmi(0xE5, 64)),
    })


# ---- registry values

R_PARAMETERS, R_DEVICE, R_SERVICE, R_BESIDE = range(4)
BUTTONS, RATE, MASK, BUTTONS_LOWER, RATE_UPPER, MASK_MIXED, BUTTONS_PREFIX, RATE_LONGER, MASK_SPACE, EMPTY_NAME, \
    PARAMETERS_NAME = range(11)
T_DWORD, T_SZ, T_EXPAND_SZ, T_BINARY, T_NONE, T_MULTI_SZ, T_QWORD, T_DWORD_BIG_ENDIAN, T_LINK, T_RESOURCE_LIST = (
    0, 2, 3, 4, 5, 6, 7, 8, 9, 10)
PARAMETERS_EXISTS, DEVICE_KEY, PATH_KEPT = 1, 2, 4
TABLE_FAILS, PATH_FAILS, FIRST_QUERY_FAILS, SECOND_QUERY_FAILS = (1 << 3, 2 << 3, 3 << 3, 4 << 3)
ALL = PARAMETERS_EXISTS | DEVICE_KEY | PATH_KEPT


def value(key, name, type_selector, data):
    return bytes([key, name, type_selector]) + length(len(data)) + bytes(data)


def dword(v):
    return u32(v)


def text(s):
    return s.encode('utf-16-le') + b'\0\0'


def registry(setup, values, failing_entry=0, earlier_mask=0x8):
    return [1, setup, failing_entry] + list(u32(earlier_mask)) + list(b''.join(values))


def serial_registry():
    write('serial_registry', {
        'nothing-set': registry(ALL, []),
        'parameters-only': registry(ALL, [value(R_PARAMETERS, BUTTONS, T_DWORD, dword(3)),
                                          value(R_PARAMETERS, RATE, T_DWORD, dword(60))]),
        'device-key-wins': registry(ALL, [value(R_PARAMETERS, BUTTONS, T_DWORD, dword(3)),
                                          value(R_DEVICE, BUTTONS_LOWER, T_DWORD, dword(5)),
                                          value(R_DEVICE, RATE_UPPER, T_DWORD, dword(100))]),
        'zero-is-a-value': registry(ALL, [value(R_DEVICE, BUTTONS, T_DWORD, dword(0)),
                                          value(R_DEVICE, RATE, T_DWORD, dword(0))]),
        'low-sixteen-bits': registry(ALL, [value(R_PARAMETERS, RATE, T_DWORD, dword(0x00012345))]),
        'monitor-off-and-mask-in-parameters': registry(ALL, [value(R_DEVICE, MASK, T_DWORD, dword(0xFFFFFFFF)),
                                                             value(R_PARAMETERS, MASK, T_DWORD, dword(0x10))]),
        'strings': registry(ALL, [value(R_DEVICE, BUTTONS, T_SZ, text('5')),
                                  value(R_PARAMETERS, RATE, T_EXPAND_SZ, text('%RATE%')),
                                  value(R_DEVICE, MASK, T_MULTI_SZ, text('24') + text('8') + b'\0\0')]),
        'binary-and-other-types': registry(ALL, [value(R_DEVICE, BUTTONS, T_BINARY, [5, 0, 0, 0]),
                                                 value(R_DEVICE, RATE, T_QWORD, u32(100) + u32(0)),
                                                 value(R_DEVICE, MASK, T_BINARY, [0x10]),
                                                 value(R_PARAMETERS, BUTTONS, T_DWORD_BIG_ENDIAN, [0, 0, 0, 3]),
                                                 value(R_PARAMETERS, RATE, T_NONE, [])]),
        'dword-of-other-lengths': registry(ALL, [value(R_DEVICE, BUTTONS, T_DWORD, [3, 0]),
                                                 value(R_DEVICE, RATE, T_DWORD, u32(60) + u32(1)),
                                                 value(R_DEVICE, MASK, T_DWORD, [])]),
        'large-value': registry(ALL, [value(R_DEVICE, RATE, T_BINARY, bytes(range(256)) * 16)]),
        'names-beside': registry(ALL, [value(R_SERVICE, BUTTONS, T_DWORD, dword(4)),
                                       value(R_BESIDE, RATE, T_DWORD, dword(77)),
                                       value(R_DEVICE, BUTTONS_PREFIX, T_DWORD, dword(9)),
                                       value(R_DEVICE, RATE_LONGER, T_DWORD, dword(9)),
                                       value(R_DEVICE, MASK_SPACE, T_DWORD, dword(9)),
                                       value(R_DEVICE, EMPTY_NAME, T_DWORD, dword(9)),
                                       value(R_PARAMETERS, PARAMETERS_NAME, T_DWORD, dword(9))]),
        'no-parameters-key': registry(DEVICE_KEY | PATH_KEPT, [value(R_DEVICE, MASK, T_DWORD, dword(0x10))]),
        'no-device-key': registry(PARAMETERS_EXISTS | PATH_KEPT, [value(R_PARAMETERS, RATE, T_DWORD, dword(60))]),
        'no-service-key-path': registry(PARAMETERS_EXISTS | DEVICE_KEY,
                                        [value(R_PARAMETERS, RATE, T_DWORD, dword(60)),
                                         value(R_DEVICE, BUTTONS, T_DWORD, dword(3))]),
        'no-query-table': registry(ALL | TABLE_FAILS, [value(R_DEVICE, RATE, T_DWORD, dword(100))]),
        'no-path-buffer': registry(ALL | PATH_FAILS, [value(R_PARAMETERS, RATE, T_DWORD, dword(60)),
                                                      value(R_DEVICE, MASK, T_DWORD, dword(0x10))]),
        'no-path-buffer-no-device-key': registry(PARAMETERS_EXISTS | PATH_KEPT | PATH_FAILS, []),
        'parameters-query-fails': registry(ALL | FIRST_QUERY_FAILS,
                                           [value(R_PARAMETERS, BUTTONS, T_DWORD, dword(3)),
                                            value(R_PARAMETERS, RATE, T_DWORD, dword(60)),
                                            value(R_DEVICE, MASK, T_DWORD, dword(0x10))], failing_entry=1),
        'device-query-fails': registry(ALL | SECOND_QUERY_FAILS,
                                       [value(R_DEVICE, BUTTONS, T_DWORD, dword(4)),
                                        value(R_DEVICE, RATE, T_DWORD, dword(100)),
                                        value(R_DEVICE, MASK, T_DWORD, dword(0x10))], failing_entry=2),
    })


# ---- the launcher's command line

def launcher_command():
    quoted_fits = 260 - 1 - 21
    unquoted_fits = 260 - 1 - 19
    seeds = {
        'quoted': '"D:\\Drivers\\launcher.exe"',
        'unquoted-with-argument': 'D:\\Drivers\\launcher.exe /x',
        'leading-spaces-at-root': '   D:\\launcher.exe',
        'quoted-with-spaces-and-arguments': '"D:\\Program Files\\x\\launcher.exe" /s "a b\\c"',
        'unquoted-cut-at-first-space': 'D:\\Program Files\\x\\launcher.exe',
        'network-path': '\\\\server\\share\\launcher.exe',
        'quote-never-closed': '"D:\\Drivers\\launcher.exe /x',
        'no-backslash': 'launcher.exe D:\\Drivers\\x',
        'empty-quotes': '"" D:\\x\\launcher.exe',
        'quoted-just-fits': '"D:\\' + 'a' * quoted_fits + '\\l.exe" /x',
        'quoted-one-too-long': '"D:\\' + 'a' * (quoted_fits + 1) + '\\l.exe"',
        'unquoted-just-fits': 'D:\\' + 'a' * unquoted_fits + '\\l.exe',
        'unquoted-one-too-long': 'D:\\' + 'a' * (unquoted_fits + 1) + '\\l.exe',
    }
    write('launcher_command', {name: s.encode() for name, s in seeds.items()})


# ---- mousesim run's scripts and registry files

# The machine byte (fuzz/harness/plan_machine.h): the mice present, then each
# serial mouse's driver.
COM1, COM2, PS2 = 1, 2, 4
SERWHEEL, SERFIVE, IMAGE, SERWHEEL_IMAGE = range(4)


def machine(mice, com1_driver=SERWHEEL, com2_driver=SERWHEEL):
    return bytes([mice | com1_driver << 3 | com2_driver << 5])


def repository_text(path):
    with open(os.path.join(HERE, '..', path), 'rb') as f:
        return f.read()


def mousesim_script():
    samples = {
        # The sample scripts, on the machines their comments name.
        'five-buttons': (PS2, 'tools/mousesim/scripts/five-buttons.txt'),
        'hot-plug': (PS2, 'tools/mousesim/scripts/hot-plug.txt'),
        'standby': (COM1 | PS2, 'tools/mousesim/scripts/standby.txt'),
        'unplug': (COM1 | PS2, 'tools/mousesim/scripts/unplug.txt'),
        'every-action': (COM1 | PS2, 'tests/mousesim/run/every-action.txt'),
    }
    seeds = {name: machine(mice) + repository_text(path) for name, (mice, path) in samples.items()}
    seeds['three-mice'] = machine(COM1 | COM2 | PS2, SERWHEEL, SERFIVE) + repository_text(
        'tools/mousesim/scripts/three-mice.txt')
    seeds['default'] = machine(COM1 | PS2) + (
        b'com1: move 40 12\ncom1: press left\ncom1: release left\ncom1: wheel 2\n'
        b'ps2: move -30 20\nps2: press 4\nps2: release 4\nps2: wheel -1\nwait 100\n')
    seeds['limits'] = machine(COM1) + (
        b'move -100000 100000\nmove +0 -0\nwheel -1000\nwheel 1000\nwait 0\nwait 86400000\n'
        b'press right\npress middle\nrelease 4\nrelease 5\r\nopen com1\ncom1: close com1\ncom1: wmi\n')
    # One refused line of each kind, after a good one.
    refused = {
        'unknown-action': 'fly away', 'move-short': 'move 1', 'move-long': 'move 1 2 3', 'move-word': 'move 1 x',
        'move-too-far': 'move 100001 0', 'move-fraction': 'move 1.5 0', 'unknown-button': 'press thumb',
        'wheel-too-far': 'wheel 1001', 'wait-negative': 'wait -1', 'wait-over-a-day': 'wait 86400001',
        'wait-at-a-mouse': 'com1: wait 5', 'resume-with-argument': 'resume now', 'no-such-mouse': 'com3: move 1 1',
        'two-devices': 'com1: open ps2', 'open-two': 'open com1 ps2', 'prefix-alone': 'com1:',
        'which-mouse': 'move 1 1', 'huge-number': 'wait 99999999999999999999',
    }
    for name, line in refused.items():
        seeds['refused-' + name] = machine(COM1 | PS2) + b'com1: move 1 1\n\n' + line.encode() + b'\n'
    write('mousesim_script', seeds)


def mousesim_registry():
    write('mousesim_registry', {
        'every-key': machine(COM1 | COM2 | PS2, SERWHEEL, SERFIVE) + (
            b'# the drivers\' defaults\nParameters\\SampleRate = 100\nserfive\\Parameters\\NumberOfButtons=0x3\n'
            b'com1\\WaitEventMask=0xFFFFFFFF\ncom2\\NumberOfButtons="five"\nps2\\Name=""\n'),
        'one-mouse-overrides': machine(COM1 | COM2) + (
            b'# sample rates\nParameters\\SampleRate=100\ncom2\\SampleRate=60\ncom1\\WaitEventMask=0xFFFFFFFF\n'),
        'driver-images': machine(COM1 | COM2, IMAGE, SERWHEEL_IMAGE) + (
            b'leaky\\Parameters\\NumberOfButtons=5\r\nserwheel\\Parameters\\SampleRate=4294967295\r\n'
            b'Parameters\\X=0x0\r\n'),
        'ps2-only': machine(PS2) + b'Parameters\\SampleRate=1\n',
        'bad-value': machine(COM1) + b'Parameters\\SampleRate=100\ncom1\\NumberOfButtons=-3\n',
        'bad-lines': machine(COM1 | PS2) + (
            b'SampleRate\nSampleRate=100\nParameters\\=100\nParameters\\SampleRate=\n'
            b'Parameters\\SampleRate=4294967296\nParameters\\SampleRate=0x100000000\nParameters\\SampleRate=0x\n'
            b'Parameters\\SampleRate="a"b"\nParameters\\Sample Rate=1\nserfive\\Parameters\\SampleRate=1\n'
            b'com2\\SampleRate=1\nEnum\\Device\\SampleRate=1\n'),
    })


# ---- PS/2 byte streams

STANDARD, WHEEL, FIVE_BUTTON, EXTENDED = range(4)
PEND_START = 4
AFTER, INJECT_MANY, WAIT, AT_STEP, USER, PLUG, PORT_RESET, MOUSE_FAILS = range(8)
EXPECTING_RESET, LOOP_RATE_ACK, GET_DEVICE_ID2_VALUE, SET_SAMPLING_RATE_ACK = 0, 16, 28, 29
X_MOVEMENT, Z_MOVEMENT_STATE = 1, 3
COMMANDS = [0xFF, 0xF2, 0xF3, 200, 100, 80, 60, 0xE8, 0xE9, 0xF4, 0xE6]
ANSWERS = [0xFE, 0xFC, 0xFA, 0xAA, 0x00, 0x03]


def inject(*values):
    if len(values) == 1:
        return [AFTER, 0, values[0]]
    return [INJECT_MANY, len(values) - 1] + list(values)


def after(ms, value):
    return [AFTER, ms * 4, value]


def at(substate, *values):
    """Bytes that arrive when the port driver next stands at a reset step."""
    return [AT_STEP, substate, len(values) - 1] + list(values)


def in_packet(state, *values):
    """Bytes that arrive after one the port driver read in a packet state."""
    return [AT_STEP, 0xC0 + (state - 0xC0) % 5, len(values) - 1] + list(values)


def wait(ms):
    return [WAIT, ms]


def fails(command, times, answer):
    return [MOUSE_FAILS, COMMANDS.index(command), times - 1, ANSWERS.index(answer)]


def press(button):
    return [USER, button]


def release(button):
    return [USER, (1 << 3) | button]


def move(dx, dy):
    return [USER, 2 << 3, dx & 0xFF, dy & 0xFF]


def turn(steps):
    return [USER, 3 << 3, steps & 0xFF]


def ps2(kind, actions):
    return [1, kind] + [b for action in actions for b in action]


def ps2_stream():
    write('ps2_stream', {
        'standard': ps2(STANDARD, [wait(100), move(5, 5)]),
        'wheel': ps2(WHEEL, [wait(100), turn(2)]),
        'five-button': ps2(FIVE_BUTTON, [wait(100), press(3), release(3)]),
        'extended': ps2(EXTENDED, [wait(100), press(4), move(-3, 3), release(4), turn(-1)]),
        'extended-pended-start': ps2(EXTENDED | PEND_START, [move(1, 1)]),
        'ack-injected-at-the-id-answer': ps2(EXTENDED, [at(GET_DEVICE_ID2_VALUE, 0xFA), wait(200)]),
        'resend-injected-in-the-filter-rates': ps2(EXTENDED, [at(GET_DEVICE_ID2_VALUE, 0xFE), wait(200)]),
        'id-5-injected': ps2(FIVE_BUTTON, [at(GET_DEVICE_ID2_VALUE, 0x05), wait(200)]),
        'garbage-at-reset-start': ps2(WHEEL, [at(EXPECTING_RESET, 0x12, 0x34, 0xFA, 0xAA), wait(200)]),
        'resend-in-the-port-rates': ps2(STANDARD, [at(LOOP_RATE_ACK, 0xFE, 0xFE), wait(200)]),
        'bytes-at-final-steps': ps2(STANDARD, [at(SET_SAMPLING_RATE_ACK, 0xFE, 0xFE, 0xFE, 0xFE), wait(200)]),
        'self-test-in-a-packet': ps2(EXTENDED, [wait(100), in_packet(X_MOVEMENT, 0xAA, 0x00), move(5, 5), wait(50)]),
        'byte-in-a-wheel-packet': ps2(WHEEL, [wait(100), in_packet(Z_MOVEMENT_STATE, 0x08), turn(1), wait(50)]),
        'delayed-bytes-across-the-reset': ps2(EXTENDED, [after(25, 0xFA), after(40, 0x00), after(55, 0xFE),
                                                         wait(100)]),
        'unplug-in-the-middle-of-a-reset': ps2(EXTENDED, [wait(30), [PLUG, 0], wait(20), [PLUG, 1]]),
        'port-reset-during-a-packet': ps2(EXTENDED, [wait(100), press(0), [PORT_RESET], inject(0x09)]),
        'last-rate-refused': ps2(EXTENDED, [fails(60, 4, 0xFC), wait(255), wait(255)]),
        'id-request-resent': ps2(EXTENDED, [fails(0xF2, 4, 0xFE), wait(255)]),
        'self-reset-while-enabled': ps2(FIVE_BUTTON, [wait(100), [PLUG, 2], wait(10), inject(0xFA)]),
    })


if __name__ == '__main__':
    decoders()
    serial_internal()
    auxhook_requests()
    serial_wmi()
    serial_registry()
    launcher_command()
    ps2_stream()
    mousesim_script()
    mousesim_registry()
