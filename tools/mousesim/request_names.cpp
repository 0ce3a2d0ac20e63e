/*
 * Turns IRP codes into the names shown in traces: major functions, minor functions of PnP, power
 * and WMI requests, and I/O control codes. Majors and minors are looked up by index in fixed
 * arrays, and control codes by a linear search of kCodes. A major, or a power or WMI minor,
 * outside its table is printed in hex with its family's prefix. MinorFunctionName hands PnP minors
 * to the simulator's own name function and returns "" for any major other than PnP, power and
 * system control.
 */
#include "request_names.h"

#include <cstdio>

#include "sim/pnp.h"

namespace mousesim {

namespace {

// `internal` says which major the code belongs under: true for IRP_MJ_INTERNAL_DEVICE_CONTROL,
// false for any other. The same code can appear once under each, as IOCTL_MOUSE_QUERY_ATTRIBUTES
// does.
struct CodeName {
    ULONG code;
    bool internal;
    const char* name;
};

// Searched in order, and the first entry whose code and internal flag both match gives the name.
const CodeName kCodes[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, false, "IOCTL_SERIAL_SET_BAUD_RATE"},
    {IOCTL_SERIAL_GET_BAUD_RATE, false, "IOCTL_SERIAL_GET_BAUD_RATE"},
    {IOCTL_SERIAL_SET_LINE_CONTROL, false, "IOCTL_SERIAL_SET_LINE_CONTROL"},
    {IOCTL_SERIAL_GET_LINE_CONTROL, false, "IOCTL_SERIAL_GET_LINE_CONTROL"},
    {IOCTL_SERIAL_SET_TIMEOUTS, false, "IOCTL_SERIAL_SET_TIMEOUTS"},
    {IOCTL_SERIAL_GET_TIMEOUTS, false, "IOCTL_SERIAL_GET_TIMEOUTS"},
    {IOCTL_SERIAL_SET_DTR, false, "IOCTL_SERIAL_SET_DTR"},
    {IOCTL_SERIAL_CLR_DTR, false, "IOCTL_SERIAL_CLR_DTR"},
    {IOCTL_SERIAL_SET_RTS, false, "IOCTL_SERIAL_SET_RTS"},
    {IOCTL_SERIAL_CLR_RTS, false, "IOCTL_SERIAL_CLR_RTS"},
    {IOCTL_SERIAL_SET_WAIT_MASK, false, "IOCTL_SERIAL_SET_WAIT_MASK"},
    {IOCTL_SERIAL_GET_WAIT_MASK, false, "IOCTL_SERIAL_GET_WAIT_MASK"},
    {IOCTL_SERIAL_WAIT_ON_MASK, false, "IOCTL_SERIAL_WAIT_ON_MASK"},
    {IOCTL_SERIAL_PURGE, false, "IOCTL_SERIAL_PURGE"},
    {IOCTL_SERIAL_GET_HANDFLOW, false, "IOCTL_SERIAL_GET_HANDFLOW"},
    {IOCTL_SERIAL_SET_HANDFLOW, false, "IOCTL_SERIAL_SET_HANDFLOW"},
    {IOCTL_SERIAL_GET_MODEMSTATUS, false, "IOCTL_SERIAL_GET_MODEMSTATUS"},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, false, "IOCTL_SERIAL_SET_FIFO_CONTROL"},
    {IOCTL_SERIAL_GET_COMMSTATUS, false, "IOCTL_SERIAL_GET_COMMSTATUS"},
    {IOCTL_SERIAL_GET_DTRRTS, false, "IOCTL_SERIAL_GET_DTRRTS"},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, false, "IOCTL_SERIAL_SET_QUEUE_SIZE"},
    {IOCTL_MOUSE_QUERY_ATTRIBUTES, false, "IOCTL_MOUSE_QUERY_ATTRIBUTES"},
    {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, true, "IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS"},
    {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, true, "IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS"},
    {IOCTL_INTERNAL_SERENUM_REMOVE_SELF, true, "IOCTL_INTERNAL_SERENUM_REMOVE_SELF"},
    {IOCTL_INTERNAL_MOUSE_CONNECT, true, "IOCTL_INTERNAL_MOUSE_CONNECT"},
    {IOCTL_INTERNAL_MOUSE_DISCONNECT, true, "IOCTL_INTERNAL_MOUSE_DISCONNECT"},
    {IOCTL_INTERNAL_MOUSE_ENABLE, true, "IOCTL_INTERNAL_MOUSE_ENABLE"},
    {IOCTL_INTERNAL_MOUSE_DISABLE, true, "IOCTL_INTERNAL_MOUSE_DISABLE"},
    {IOCTL_INTERNAL_I8042_HOOK_MOUSE, true, "IOCTL_INTERNAL_I8042_HOOK_MOUSE"},
    // The class driver's attributes query travels as an internal request.
    {IOCTL_MOUSE_QUERY_ATTRIBUTES, true, "IOCTL_MOUSE_QUERY_ATTRIBUTES"},
};

}  // namespace

std::string MajorFunctionName(UCHAR major) {
    // Indexed by major number, so the order has to follow the IRP_MJ_ values from IRP_MJ_CREATE at
    // 0 to IRP_MJ_PNP at 0x1B.
    static const char* const names[] = {
        "IRP_MJ_CREATE",          "IRP_MJ_CREATE_NAMED_PIPE", "IRP_MJ_CLOSE",
        "IRP_MJ_READ",            "IRP_MJ_WRITE",             "IRP_MJ_QUERY_INFORMATION",
        "IRP_MJ_SET_INFORMATION", "IRP_MJ_QUERY_EA",          "IRP_MJ_SET_EA",
        "IRP_MJ_FLUSH_BUFFERS",   "IRP_MJ_QUERY_VOLUME_INFORMATION", "IRP_MJ_SET_VOLUME_INFORMATION",
        "IRP_MJ_DIRECTORY_CONTROL", "IRP_MJ_FILE_SYSTEM_CONTROL", "IRP_MJ_DEVICE_CONTROL",
        "IRP_MJ_INTERNAL_DEVICE_CONTROL", "IRP_MJ_SHUTDOWN",  "IRP_MJ_LOCK_CONTROL",
        "IRP_MJ_CLEANUP",         "IRP_MJ_CREATE_MAILSLOT",   "IRP_MJ_QUERY_SECURITY",
        "IRP_MJ_SET_SECURITY",    "IRP_MJ_POWER",             "IRP_MJ_SYSTEM_CONTROL",
        "IRP_MJ_DEVICE_CHANGE",   "IRP_MJ_QUERY_QUOTA",       "IRP_MJ_SET_QUOTA",
        "IRP_MJ_PNP",
    };
    // A major past the table prints in hex, so 0x1C gives "IRP_MJ_0x1C".
    if (major < sizeof(names) / sizeof(names[0])) return names[major];
    char text[16];
    std::snprintf(text, sizeof(text), "IRP_MJ_0x%02X", major);
    return text;
}

std::string MinorFunctionName(UCHAR major, UCHAR minor) {
    // PnP minors are named by the simulator's PnP table, not by the arrays below.
    if (major == IRP_MJ_PNP) return sim::PnpMinorName(minor);
    const char* const* names = nullptr;
    size_t count = 0;
    // Indexed by minor number, from IRP_MN_WAIT_WAKE at 0 to IRP_MN_QUERY_POWER at 3.
    static const char* const power[] = {"IRP_MN_WAIT_WAKE", "IRP_MN_POWER_SEQUENCE", "IRP_MN_SET_POWER",
                                        "IRP_MN_QUERY_POWER"};
    // Indexed by minor number, from IRP_MN_QUERY_ALL_DATA at 0 to IRP_MN_EXECUTE_METHOD at 9.
    static const char* const wmi[] = {"IRP_MN_QUERY_ALL_DATA",  "IRP_MN_QUERY_SINGLE_INSTANCE",
                                      "IRP_MN_CHANGE_SINGLE_INSTANCE", "IRP_MN_CHANGE_SINGLE_ITEM",
                                      "IRP_MN_ENABLE_EVENTS",   "IRP_MN_DISABLE_EVENTS",
                                      "IRP_MN_ENABLE_COLLECTION", "IRP_MN_DISABLE_COLLECTION",
                                      "IRP_MN_REGINFO",         "IRP_MN_EXECUTE_METHOD"};
    if (major == IRP_MJ_POWER) {
        names = power;
        count = sizeof(power) / sizeof(power[0]);
    } else if (major == IRP_MJ_SYSTEM_CONTROL) {
        names = wmi;
        count = sizeof(wmi) / sizeof(wmi[0]);
    } else {
        // Other majors carry no minor names here, and "" lets the caller leave the minor out.
        return "";
    }
    // A minor past the table prints in hex: power minor 7 gives "IRP_MN_0x07".
    if (minor < count) return names[minor];
    char text[16];
    std::snprintf(text, sizeof(text), "IRP_MN_0x%02X", minor);
    return text;
}

std::string ControlCodeName(UCHAR major, ULONG code) {
    // Only the internal device control major selects the internal entries; IRP_MJ_DEVICE_CONTROL
    // and any other major use the others.
    bool internal = major == IRP_MJ_INTERNAL_DEVICE_CONTROL;
    for (const CodeName& c : kCodes) {
        if (c.code == code && c.internal == internal) return c.name;
    }
    char text[24];
    // An unknown code prints as eight hex digits: 0x1234 gives "IOCTL 0x00001234", which fits the
    // 24-byte buffer.
    std::snprintf(text, sizeof(text), "IOCTL 0x%08lX", static_cast<unsigned long>(code));
    return text;
}

}  // namespace mousesim
