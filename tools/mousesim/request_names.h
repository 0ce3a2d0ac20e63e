// The platform's names of requests: major and minor functions and control
// codes, as traces and conversations show them.
#pragma once

#include <string>

#include "sim/kernel.h"

namespace mousesim {

// "IRP_MJ_CREATE"; "IRP_MJ_0x1F" for a major function without a name.
std::string MajorFunctionName(UCHAR major);
// The minor function of a Plug and Play, power or WMI request
// ("IRP_MN_START_DEVICE"); "" for other majors.
std::string MinorFunctionName(UCHAR major, UCHAR minor);
// A control code by the major it travels with: internal and public codes
// overlap ("IOCTL_SERIAL_SET_RTS", "IOCTL_INTERNAL_MOUSE_CONNECT");
// "IOCTL 0x001B0040" for a code without a name.
std::string ControlCodeName(UCHAR major, ULONG code);

}  // namespace mousesim
