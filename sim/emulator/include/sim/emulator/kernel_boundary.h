// The least of the Windows 2000 kernel that a driver image needs to load and
// create its devices on an emulated processor: driver objects, device
// objects and their stacks, IRP allocation, pool, the driver object
// extension, remove-lock and timer initialisation, WMI registration, and the
// run-time's memory routines. Each routine behaves as the platform's does on
// the records' i386 layout, and records what it was asked, so that tests can
// check the image's calls. Every other import is bound to a trap that fails
// the run when the image calls it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/emulator/image_layout.h"
#include "sim/emulator/loaded_image.h"
#include "sim/emulator/machine.h"

namespace sim::emulator {

class KernelBoundary {
  public:
    static constexpr uint32_t kStatusSuccess = 0;
    static constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
    static constexpr uint32_t kStatusObjectNameCollision = 0xC0000035;
    // Fill of pool blocks when allocated and when freed.
    static constexpr uint8_t kPoolFill = 0xCD;
    static constexpr uint8_t kFreedFill = 0xDD;

    KernelBoundary(Machine& machine, const ImageLayout& layout);

    // For LoadedImage: the trap each import is bound to.
    ImportBinder Binder();

    // A driver object as the I/O manager hands it to DriverEntry: every
    // dispatch slot at the platform's default entry, a driver extension.
    uint32_t CreateDriverObject();
    // The platform's default dispatch entry (it fails a request with
    // STATUS_INVALID_DEVICE_REQUEST).
    uint32_t invalidDeviceRequest() const { return invalidDeviceRequest_; }
    // A counted string in the arena.
    uint32_t CreateUnicodeString(const std::u16string& text);
    // A bus driver's physical device object with DEPTH - 1 devices already
    // attached above it (a lower filter, say); the top of that stack has a
    // stack size of DEPTH.
    uint32_t CreatePhysicalDevice(int depth);
    // The device at the top of the stack DEVICE belongs to.
    uint32_t TopOfStack(uint32_t device);
    // An IRP with STACKSIZE locations, its current location the first one
    // (as the I/O manager hands it to the top of a stack of that size).
    uint32_t CreateIrp(uint8_t stackSize);
    uint32_t CurrentStackLocation(uint32_t irp);

    // What the devices below answer to every request passed down to them:
    // they take it and return this status.
    uint32_t lowerStatus = kStatusSuccess;

    // What the image asked for.
    struct DeviceCreation {
        uint32_t driver, extensionSize, name, type, characteristics, exclusive, device;
        uint32_t status;
    };
    struct Attachment {
        uint32_t source, target, returned;
    };
    struct IrpAllocation {
        uint32_t irp;
        uint8_t stackSize;
        uint8_t chargeQuota;
        bool freed;
    };
    struct PoolBlock {
        uint32_t type, size, tag, address;
        bool freed;
    };
    struct ExtensionAllocation {
        uint32_t driver, clientId, size, address, status;
    };
    struct RemoveLockInitialisation {
        uint32_t lock, tag, maxLockedMinutes, highWatermark, size;
    };
    struct EventInitialisation {
        uint32_t event, type, state;
    };
    struct WmiRegistration {
        uint32_t device, action;
    };
    struct PassedDown {
        uint32_t device, irp, stackLocation;
    };
    struct Completion {
        uint32_t irp, status, information;
    };
    std::vector<DeviceCreation> creations;
    std::vector<Attachment> attachments;
    std::vector<IrpAllocation> irps;
    std::vector<PoolBlock> pool;
    std::vector<ExtensionAllocation> extensions;
    std::vector<RemoveLockInitialisation> removeLocks;
    std::vector<uint32_t> timers;
    std::vector<EventInitialisation> events;
    std::vector<WmiRegistration> wmiRegistrations;
    std::vector<uint32_t> detached, deleted;
    std::vector<PassedDown> passedDown;
    std::vector<Completion> completions;

    // The next COUNT calls of ROUTINE fail as the platform's do when memory
    // is short (IoCreateDevice, IoAllocateIrp, ExAllocatePoolWithTag,
    // IoAllocateDriverObjectExtension).
    void FailNext(const std::string& routine, int count = 1) { failures_[routine] += count; }

  private:
    using Routine = uint32_t (KernelBoundary::*)(TrapCall&);
    bool Failing(const std::string& routine);
    uint32_t Field(const std::string& member) const { return layout_.Offset(member); }

    uint32_t IoCreateDevice(TrapCall& call);
    uint32_t IoDeleteDevice(TrapCall& call);
    uint32_t IoAttachDeviceToDeviceStack(TrapCall& call);
    uint32_t IoDetachDevice(TrapCall& call);
    uint32_t IoAllocateIrp(TrapCall& call);
    uint32_t IoFreeIrp(TrapCall& call);
    uint32_t IoAllocateDriverObjectExtension(TrapCall& call);
    uint32_t IoGetDriverObjectExtension(TrapCall& call);
    uint32_t ExAllocatePoolWithTag(TrapCall& call);
    uint32_t ExFreePool(TrapCall& call);
    uint32_t IoInitializeRemoveLockEx(TrapCall& call);
    uint32_t KeInitializeTimer(TrapCall& call);
    uint32_t KeInitializeEvent(TrapCall& call);
    uint32_t IoWMIRegistrationControl(TrapCall& call);
    uint32_t IofCallDriver(TrapCall& call);
    uint32_t IofCompleteRequest(TrapCall& call);
    uint32_t Memset(TrapCall& call);
    uint32_t Memcpy(TrapCall& call);

    Machine& machine_;
    const ImageLayout& layout_;
    std::map<std::string, Routine> routines_;
    std::map<std::string, int> failures_;
    uint32_t invalidDeviceRequest_ = 0;
    uint32_t busDriver_ = 0;
};

}  // namespace sim::emulator
