// The entry of a test image that is not shipped: the serial drivers' packet
// decoders and constant tables linked on their own, so that the emulator
// tests run the i386 code of the decoders before the serial drivers link.
#include "platform/kernel.h"

extern "C" DISCARDABLE_ROUTINE NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
    return STATUS_SUCCESS;
}
