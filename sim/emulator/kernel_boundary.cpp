/*
 * Stands in for the kernel that a driver image imports from. Binder answers each import with a
 * trap: a member routine of this class when the name is in routines_, and otherwise a trap that
 * fails when called. The routines build the platform's records (driver and device objects, IRPs,
 * strings, events, timers) in the machine's arena, at the offsets and with the constants layout_
 * gives. Each call is recorded in vectors (creations, deleted, attachments, passedDown,
 * completions, irps, pool and others) that a caller inspects afterwards. failures_ makes chosen
 * routines report failure a set number of times, and lowerStatus is what a call down the device
 * stack returns, since no lower driver runs.
 */
#include "sim/emulator/kernel_boundary.h"

#include <algorithm>

namespace sim::emulator {

namespace {

constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
constexpr uint8_t kTimerNotificationObject = 8;

}  // namespace

KernelBoundary::KernelBoundary(Machine& machine, const ImageLayout& layout) : machine_(machine), layout_(layout) {
    routines_ = {
        {"IoCreateDevice", &KernelBoundary::IoCreateDevice},
        {"IoDeleteDevice", &KernelBoundary::IoDeleteDevice},
        {"IoAttachDeviceToDeviceStack", &KernelBoundary::IoAttachDeviceToDeviceStack},
        {"IoDetachDevice", &KernelBoundary::IoDetachDevice},
        {"IoAllocateIrp", &KernelBoundary::IoAllocateIrp},
        {"IoFreeIrp", &KernelBoundary::IoFreeIrp},
        {"IoAllocateDriverObjectExtension", &KernelBoundary::IoAllocateDriverObjectExtension},
        {"IoGetDriverObjectExtension", &KernelBoundary::IoGetDriverObjectExtension},
        {"ExAllocatePoolWithTag", &KernelBoundary::ExAllocatePoolWithTag},
        {"ExFreePool", &KernelBoundary::ExFreePool},
        {"ExFreePoolWithTag", &KernelBoundary::ExFreePool},
        {"IoInitializeRemoveLockEx", &KernelBoundary::IoInitializeRemoveLockEx},
        {"KeInitializeTimer", &KernelBoundary::KeInitializeTimer},
        {"KeInitializeTimerEx", &KernelBoundary::KeInitializeTimer},
        {"KeInitializeEvent", &KernelBoundary::KeInitializeEvent},
        {"IoWMIRegistrationControl", &KernelBoundary::IoWMIRegistrationControl},
        {"IofCallDriver", &KernelBoundary::IofCallDriver},
        {"IofCompleteRequest", &KernelBoundary::IofCompleteRequest},
        {"memset", &KernelBoundary::Memset},
        {"memcpy", &KernelBoundary::Memcpy},
        {"memmove", &KernelBoundary::Memcpy},
    };
    // The trap must exist before CreateDriverObject runs, since every MajorFunction slot of the
    // bus driver is filled with its address. Its binding takes two 32-bit arguments (device and
    // IRP) off the stack. Fail does not unwind, so the routine still returns a status to EAX.
    invalidDeviceRequest_ = machine_.AddTrap("IopInvalidDeviceRequest", {Convention::Stdcall, 8}, [this](TrapCall& call) {
        machine_.Fail("the platform's default dispatch entry was called");
        return kStatusInvalidDeviceRequest;
    });
    // The bus driver owns every device that CreatePhysicalDevice builds.
    busDriver_ = CreateDriverObject();
}

ImportBinder KernelBoundary::Binder() {
    // Imports are looked up by routine name alone, whatever module they come from. An import the
    // class does not provide still gets a trap, named "module!name", so loading succeeds and the
    // image fails only if it actually calls it.
    return [this](const PeImport& import, Binding binding) -> uint32_t {
        std::string name = import.module + "!" + import.name;
        auto it = routines_.find(import.name);
        if (it == routines_.end()) {
            return machine_.AddTrap(name, binding, [this, name](TrapCall&) {
                machine_.Fail("the image called " + name + ", which the emulated kernel does not provide");
                return 0u;
            });
        }
        Routine routine = it->second;
        // The member pointer is copied into the lambda, so each trap dispatches to its own routine
        // on this object.
        return machine_.AddTrap(name, binding, [this, routine](TrapCall& call) { return (this->*routine)(call); });
    };
}

// failures_ holds a countdown per routine name: while it is above zero, each call uses one up and
// reports failure. With a count of 2, the first two calls fail and the third succeeds. A name that
// is absent or at zero never fails.
bool KernelBoundary::Failing(const std::string& routine) {
    auto it = failures_.find(routine);
    if (it == failures_.end() || it->second == 0) return false;
    --it->second;
    return true;
}

uint32_t KernelBoundary::CreateDriverObject() {
    uint32_t size = layout_.Size("DRIVER_OBJECT");
    // One zero-filled block holds the driver object with its extension right behind it, and the
    // two point at each other.
    uint32_t driver = machine_.Allocate(size + layout_.Size("DRIVER_EXTENSION"));
    uint32_t extension = driver + size;
    machine_.PutWord(driver + Field("DRIVER_OBJECT.Type"), uint16_t(layout_.Value("IO_TYPE_DRIVER")));
    machine_.PutWord(driver + Field("DRIVER_OBJECT.Size"), uint16_t(size));
    machine_.PutDword(driver + Field("DRIVER_OBJECT.DriverExtension"), extension);
    machine_.PutDword(extension + Field("DRIVER_EXTENSION.DriverObject"), driver);
    // The bound is inclusive, so IRP_MJ_MAXIMUM_FUNCTION + 1 slots are filled.
    for (uint32_t i = 0; i <= layout_.Value("IRP_MJ_MAXIMUM_FUNCTION"); ++i) {
        machine_.PutDword(driver + Field("DRIVER_OBJECT.MajorFunction") + 4 * i, invalidDeviceRequest_);
    }
    return driver;
}

uint32_t KernelBoundary::CreateUnicodeString(const std::u16string& text) {
    // Two bytes per UTF-16 unit. The extra two bytes of the block stay zero from Allocate and
    // terminate the text: "ab" gives Length 4 and MaximumLength 6.
    uint32_t bytes = uint32_t(text.size() * 2);
    uint32_t string = machine_.Allocate(layout_.Size("UNICODE_STRING") + bytes + 2);
    uint32_t buffer = string + layout_.Size("UNICODE_STRING");
    machine_.Write(buffer, text.data(), bytes);
    machine_.PutWord(string + Field("UNICODE_STRING.Length"), uint16_t(bytes));
    machine_.PutWord(string + Field("UNICODE_STRING.MaximumLength"), uint16_t(bytes + 2));
    machine_.PutDword(string + Field("UNICODE_STRING.Buffer"), buffer);
    return string;
}

// Builds a stack of DEPTH devices of the bus driver, bottom first, each attached above the one
// before, with StackSize equal to its level + 1. It returns the bottom one: depth 3 gives stack
// sizes 1, 2 and 3 and returns the device with 1. A depth of 0 or less returns 0.
uint32_t KernelBoundary::CreatePhysicalDevice(int depth) {
    uint32_t size = layout_.Size("DEVICE_OBJECT");
    uint32_t below = 0, pdo = 0;
    for (int level = 0; level < depth; ++level) {
        uint32_t device = machine_.Allocate(size);
        machine_.PutWord(device + Field("DEVICE_OBJECT.Type"), uint16_t(layout_.Value("IO_TYPE_DEVICE")));
        machine_.PutWord(device + Field("DEVICE_OBJECT.Size"), uint16_t(size));
        machine_.PutDword(device + Field("DEVICE_OBJECT.DriverObject"), busDriver_);
        machine_.PutByte(device + Field("DEVICE_OBJECT.StackSize"), uint8_t(level + 1));
        if (below != 0) machine_.PutDword(below + Field("DEVICE_OBJECT.AttachedDevice"), device);
        if (pdo == 0) pdo = device;
        below = device;
    }
    return pdo;
}

uint32_t KernelBoundary::TopOfStack(uint32_t device) {
    // Follows AttachedDevice up until a device has nothing above it.
    for (uint32_t above; (above = machine_.Dword(device + Field("DEVICE_OBJECT.AttachedDevice"))) != 0;) device = above;
    return device;
}

// NTSTATUS IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName,
//                         DeviceType, DeviceCharacteristics, Exclusive,
//                         *DeviceObject)
uint32_t KernelBoundary::IoCreateDevice(TrapCall& call) {
    // The fields follow the order of the routine's arguments. Exclusive is a BOOLEAN, so only its
    // low byte counts. device and status start at 0.
    DeviceCreation c{call.Arg(0), call.Arg(1), call.Arg(2), call.Arg(3), call.Arg(4), call.Arg(5) & 0xFF, 0, 0};
    uint32_t out = call.Arg(6);
    // An injected failure leaves *DeviceObject unwritten and records the attempt with no device.
    if (Failing("IoCreateDevice")) {
        c.status = kStatusInsufficientResources;
        creations.push_back(c);
        return c.status;
    }
    // The device object and its extension, zeroed, the extension 8-byte
    // aligned behind the object.
    uint32_t size = layout_.Size("DEVICE_OBJECT");
    // Rounds the object size up to a multiple of 8: a size of 0x9C gives 0xA0. The Size field
    // below adds extensionSize to the unrounded size.
    uint32_t extensionAt = (size + 7) & ~7u;
    uint32_t device = machine_.Allocate(extensionAt + c.extensionSize);
    machine_.PutWord(device + Field("DEVICE_OBJECT.Type"), uint16_t(layout_.Value("IO_TYPE_DEVICE")));
    machine_.PutWord(device + Field("DEVICE_OBJECT.Size"), uint16_t(size + c.extensionSize));
    machine_.PutDword(device + Field("DEVICE_OBJECT.DriverObject"), c.driver);
    // Without an extension, the pointer is 0 rather than the address past the object.
    machine_.PutDword(device + Field("DEVICE_OBJECT.DeviceExtension"), c.extensionSize ? device + extensionAt : 0);
    machine_.PutDword(device + Field("DEVICE_OBJECT.DeviceType"), c.type);
    machine_.PutDword(device + Field("DEVICE_OBJECT.Characteristics"), c.characteristics);
    machine_.PutByte(device + Field("DEVICE_OBJECT.StackSize"), 1);
    // DO_DEVICE_INITIALIZING is always set here, as well as the optional flags.
    uint32_t flags = layout_.Value("DO_DEVICE_INITIALIZING");
    if (c.exclusive) flags |= layout_.Value("DO_EXCLUSIVE");
    if (c.name != 0) flags |= layout_.Value("DO_DEVICE_HAS_NAME");
    machine_.PutDword(device + Field("DEVICE_OBJECT.Flags"), flags);
    // The driver's list of devices, newest first.
    uint32_t list = c.driver + Field("DRIVER_OBJECT.DeviceObject");
    // Pushes onto the head of the driver's singly linked list. IoDeleteDevice never unlinks a
    // device.
    machine_.PutDword(device + Field("DEVICE_OBJECT.NextDevice"), machine_.Dword(list));
    machine_.PutDword(list, device);

    machine_.PutDword(out, device);
    c.device = device;
    c.status = kStatusSuccess;
    creations.push_back(c);
    return kStatusSuccess;
}

uint32_t KernelBoundary::IoDeleteDevice(TrapCall& call) {
    uint32_t device = call.Arg(0);
    // Fail does not stop the routine, so checks after a failed one still run and the device is
    // recorded as deleted. Keeping deleted devices recorded is what catches a second delete.
    auto created = std::find_if(creations.begin(), creations.end(), [&](const DeviceCreation& c) { return c.device == device; });
    if (created == creations.end()) machine_.Fail("IoDeleteDevice of a device the image did not create");
    if (std::count(deleted.begin(), deleted.end(), device)) machine_.Fail("IoDeleteDevice of a deleted device");
    if (machine_.Dword(device + Field("DEVICE_OBJECT.AttachedDevice")) != 0) {
        machine_.Fail("IoDeleteDevice of a device that another device is still attached to");
    }
    deleted.push_back(device);
    return 0;
}

// PDEVICE_OBJECT IoAttachDeviceToDeviceStack(SourceDevice, TargetDevice)
uint32_t KernelBoundary::IoAttachDeviceToDeviceStack(TrapCall& call) {
    uint32_t source = call.Arg(0), target = call.Arg(1);
    // The source goes on top of whatever is already stacked on the target, not necessarily on the
    // target itself, and that top device is returned. A top with StackSize 2 gives the source 3.
    uint32_t top = TopOfStack(target);
    machine_.PutDword(top + Field("DEVICE_OBJECT.AttachedDevice"), source);
    machine_.PutByte(source + Field("DEVICE_OBJECT.StackSize"),
                     uint8_t(machine_.Byte(top + Field("DEVICE_OBJECT.StackSize")) + 1));
    machine_.PutDword(source + Field("DEVICE_OBJECT.AlignmentRequirement"),
                      machine_.Dword(top + Field("DEVICE_OBJECT.AlignmentRequirement")));
    attachments.push_back({source, target, top});
    return top;
}

uint32_t KernelBoundary::IoDetachDevice(TrapCall& call) {
    uint32_t target = call.Arg(0);
    // Only the target's own AttachedDevice link is cleared. The detached device's fields are left
    // as they were.
    if (machine_.Dword(target + Field("DEVICE_OBJECT.AttachedDevice")) == 0) {
        machine_.Fail("IoDetachDevice of a device with nothing attached");
    }
    machine_.PutDword(target + Field("DEVICE_OBJECT.AttachedDevice"), 0);
    detached.push_back(target);
    return 0;
}

uint32_t KernelBoundary::CreateIrp(uint8_t stackSize) {
    uint32_t irpSize = layout_.Size("IRP"), locationSize = layout_.Size("IO_STACK_LOCATION");
    // The IRP header is followed by its stack locations. The current one is the last in memory and
    // its number equals stackSize, as for a request just delivered to the top driver. With
    // stackSize 3, CurrentLocation is 3 and the pointer is irp + irpSize + 2 * locationSize.
    uint32_t size = irpSize + stackSize * locationSize;
    uint32_t irp = machine_.Allocate(size);
    machine_.PutWord(irp + Field("IRP.Type"), uint16_t(layout_.Value("IO_TYPE_IRP")));
    machine_.PutWord(irp + Field("IRP.Size"), uint16_t(size));
    machine_.PutByte(irp + Field("IRP.StackCount"), stackSize);
    machine_.PutByte(irp + Field("IRP.CurrentLocation"), stackSize);
    machine_.PutDword(irp + Field("IRP.Tail.Overlay.CurrentStackLocation"), irp + size - locationSize);
    return irp;
}

uint32_t KernelBoundary::CurrentStackLocation(uint32_t irp) {
    return machine_.Dword(irp + Field("IRP.Tail.Overlay.CurrentStackLocation"));
}

// NTSTATUS FASTCALL IofCallDriver(DeviceObject, Irp): the next location
// becomes the current one, for the device below, which takes the request.
uint32_t KernelBoundary::IofCallDriver(TrapCall& call) {
    uint32_t device = call.Arg(0), irp = call.Arg(1);
    uint8_t location = machine_.Byte(irp + Field("IRP.CurrentLocation"));
    // Moving down from location 1 would leave none, so calls are refused from 1 down.
    if (location <= 1) {
        machine_.Fail("IoCallDriver with no stack location left (NO_MORE_IRP_STACK_LOCATIONS)");
        return 0;
    }
    machine_.PutByte(irp + Field("IRP.CurrentLocation"), uint8_t(location - 1));
    // Locations are numbered downwards in memory: going from 3 to 2 moves the pointer one
    // IO_STACK_LOCATION toward the IRP header. The location then names the device the request is
    // passed to.
    uint32_t stack = CurrentStackLocation(irp) - layout_.Size("IO_STACK_LOCATION");
    machine_.PutDword(irp + Field("IRP.Tail.Overlay.CurrentStackLocation"), stack);
    machine_.PutDword(stack + Field("IO_STACK_LOCATION.DeviceObject"), device);
    passedDown.push_back({device, irp, stack});
    // No lower driver runs. The status it would return is whatever lowerStatus holds.
    return lowerStatus;
}

// VOID FASTCALL IofCompleteRequest(Irp, PriorityBoost)
uint32_t KernelBoundary::IofCompleteRequest(TrapCall& call) {
    uint32_t irp = call.Arg(0);
    // The IRP's IoStatus is captured at completion, so later changes to the memory do not alter
    // the record.
    for (const Completion& c : completions) {
        if (c.irp == irp) machine_.Fail("IoCompleteRequest of an IRP already completed");
    }
    completions.push_back({irp, machine_.Dword(irp + Field("IRP.IoStatus.Status")),
                           machine_.Dword(irp + Field("IRP.IoStatus.Information"))});
    return 0;
}

// PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
uint32_t KernelBoundary::IoAllocateIrp(TrapCall& call) {
    // The fields are irp, stack size, quota charge (both bytes) and freed. An injected failure
    // returns NULL but is still recorded.
    IrpAllocation a{0, uint8_t(call.Arg(0)), uint8_t(call.Arg(1)), false};
    if (Failing("IoAllocateIrp")) {
        irps.push_back(a);
        return 0;
    }
    uint32_t irpSize = layout_.Size("IRP");
    uint32_t size = irpSize + a.stackSize * layout_.Size("IO_STACK_LOCATION");
    uint32_t irp = machine_.Allocate(size);
    machine_.PutWord(irp + Field("IRP.Type"), uint16_t(layout_.Value("IO_TYPE_IRP")));
    machine_.PutWord(irp + Field("IRP.Size"), uint16_t(size));
    machine_.PutByte(irp + Field("IRP.StackCount"), a.stackSize);
    // The IRP starts one location above its stack: CurrentLocation is stackSize + 1 and the
    // pointer is just past the block. The next location down is therefore the last one in memory,
    // which IofCallDriver then makes current. For stackSize 1, IofCallDriver sees location 2 and
    // accepts it.
    machine_.PutByte(irp + Field("IRP.CurrentLocation"), uint8_t(a.stackSize + 1));
    machine_.PutDword(irp + Field("IRP.Tail.Overlay.CurrentStackLocation"), irp + size);
    a.irp = irp;
    irps.push_back(a);
    return irp;
}

uint32_t KernelBoundary::IoFreeIrp(TrapCall& call) {
    uint32_t irp = call.Arg(0);
    // A NULL argument never matches, so IoFreeIrp(NULL) fails like any unknown IRP. The memory is
    // not refilled on free.
    auto it = std::find_if(irps.begin(), irps.end(), [&](const IrpAllocation& a) { return a.irp == irp && irp != 0; });
    if (it == irps.end()) {
        machine_.Fail("IoFreeIrp of an IRP the image did not allocate");
    } else if (it->freed) {
        machine_.Fail("IoFreeIrp of an IRP already freed");
    } else {
        it->freed = true;
    }
    return 0;
}

// NTSTATUS IoAllocateDriverObjectExtension(DriverObject,
//     ClientIdentificationAddress, DriverObjectExtensionSize,
//     *DriverObjectExtension)
uint32_t KernelBoundary::IoAllocateDriverObjectExtension(TrapCall& call) {
    ExtensionAllocation a{call.Arg(0), call.Arg(1), call.Arg(2), 0, 0};
    uint32_t out = call.Arg(3);
    // Only successful allocations (address not 0) hold a driver and client id. A collision is
    // checked before Failing, so it does not use up an injected failure.
    bool taken = std::any_of(extensions.begin(), extensions.end(), [&](const ExtensionAllocation& e) {
        return e.driver == a.driver && e.clientId == a.clientId && e.address != 0;
    });
    if (taken) {
        a.status = kStatusObjectNameCollision;
    } else if (Failing("IoAllocateDriverObjectExtension")) {
        a.status = kStatusInsufficientResources;
    } else {
        a.address = machine_.Allocate(a.size);
        a.status = kStatusSuccess;
    }
    // On collision or failure the out pointer receives 0. Every attempt is recorded, whatever its
    // status.
    machine_.PutDword(out, a.address);
    extensions.push_back(a);
    return a.status;
}

uint32_t KernelBoundary::IoGetDriverObjectExtension(TrapCall& call) {
    // The first successful allocation for the driver and client id wins. If there is none, the
    // result is NULL.
    for (const ExtensionAllocation& e : extensions) {
        if (e.driver == call.Arg(0) && e.clientId == call.Arg(1) && e.address != 0) return e.address;
    }
    return 0;
}

// PVOID ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag): the block holds
// garbage, as pool does.
uint32_t KernelBoundary::ExAllocatePoolWithTag(TrapCall& call) {
    PoolBlock b{call.Arg(0), call.Arg(1), call.Arg(2), 0, false};
    // kPoolFill stands for the garbage real pool holds. An injected failure returns NULL and is
    // still recorded, as are zero-byte requests.
    if (!Failing("ExAllocatePoolWithTag")) b.address = machine_.Allocate(b.size, kPoolFill);
    pool.push_back(b);
    return b.address;
}

// Serves both ExFreePool and ExFreePoolWithTag. The tag is not checked, and messages use the
// trap's name so they say which routine was called.
uint32_t KernelBoundary::ExFreePool(TrapCall& call) {
    uint32_t address = call.Arg(0);
    auto it = std::find_if(pool.begin(), pool.end(), [&](const PoolBlock& b) { return b.address == address && address != 0; });
    if (it == pool.end()) {
        machine_.Fail(call.name() + " of memory the image did not allocate from pool");
    } else if (it->freed) {
        machine_.Fail(call.name() + " of a pool block already freed");
    } else {
        it->freed = true;
        // Refilling the freed block with kFreedFill makes reads through a stale pointer see that
        // pattern rather than the old data.
        machine_.Fill(address, kFreedFill, it->size);
    }
    return 0;
}

// VOID IoInitializeRemoveLockEx(Lock, AllocateTag, MaxLockedMinutes,
//                               HighWatermark, RemlockSize)
uint32_t KernelBoundary::IoInitializeRemoveLockEx(TrapCall& call) {
    RemoveLockInitialisation r{call.Arg(0), call.Arg(1), call.Arg(2), call.Arg(3), call.Arg(4)};
    removeLocks.push_back(r);
    // Only Removed and IoCount are written. The lock's other fields are left as the image had
    // them.
    machine_.PutByte(r.lock + Field("IO_REMOVE_LOCK.Common.Removed"), 0);
    machine_.PutDword(r.lock + Field("IO_REMOVE_LOCK.Common.IoCount"), 1);
    return 0;
}

// Serves KeInitializeTimer and KeInitializeTimerEx. Any type argument of the Ex form is ignored,
// and the header type is always kTimerNotificationObject in an otherwise zeroed timer.
uint32_t KernelBoundary::KeInitializeTimer(TrapCall& call) {
    uint32_t timer = call.Arg(0);
    machine_.Fill(timer, 0, layout_.Size("KTIMER"));
    machine_.PutByte(timer + Field("KTIMER.Header.Type"), kTimerNotificationObject);
    timers.push_back(timer);
    return 0;
}

// VOID KeInitializeEvent(Event, Type, State): the dispatcher header as the
// platform fills it (the event type, the size in 32-bit words, the signal
// state) and an empty wait list.
uint32_t KernelBoundary::KeInitializeEvent(TrapCall& call) {
    // State is used as a byte, so only the low 8 bits of the argument count.
    EventInitialisation e{call.Arg(0), call.Arg(1), call.Arg(2) & 0xFF};
    uint32_t size = layout_.Size("KEVENT");
    machine_.Fill(e.event, 0, size);
    machine_.PutByte(e.event + Field("KEVENT.Header.Type"), uint8_t(e.type));
    // A 16-byte KEVENT gives a Size of 4.
    machine_.PutByte(e.event + Field("KEVENT.Header.Size"), uint8_t(size / 4));
    machine_.PutDword(e.event + Field("KEVENT.Header.SignalState"), e.state);
    uint32_t waitList = e.event + Field("KEVENT.Header.WaitListHead.Flink");
    // An empty list head points to itself in both Flink and Blink.
    machine_.PutDword(waitList, waitList);
    machine_.PutDword(e.event + Field("KEVENT.Header.WaitListHead.Blink"), waitList);
    events.push_back(e);
    return 0;
}

uint32_t KernelBoundary::IoWMIRegistrationControl(TrapCall& call) {
    wmiRegistrations.push_back({call.Arg(0), call.Arg(1)});
    return kStatusSuccess;
}

uint32_t KernelBoundary::Memset(TrapCall& call) {
    // Returns the destination, as memset does.
    machine_.Fill(call.Arg(0), uint8_t(call.Arg(1)), call.Arg(2));
    return call.Arg(0);
}

uint32_t KernelBoundary::Memcpy(TrapCall& call) {
    // Serves memmove as well. The whole source is read into a buffer before anything is written,
    // so overlapping ranges copy correctly. A zero-length copy writes nothing.
    std::vector<uint8_t> bytes = machine_.Bytes(call.Arg(1), call.Arg(2));
    if (!bytes.empty()) machine_.Write(call.Arg(0), bytes.data(), bytes.size());
    return call.Arg(0);
}

}  // namespace sim::emulator
