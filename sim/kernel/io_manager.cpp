// The I/O manager: driver and device objects, IRPs and their completion,
// cancellation, requests built for drivers and work items.
#include "io_manager.h"

#include <cstdlib>
#include <sstream>

#include "kernel_internal.h"

namespace sim {

namespace {

// The number of freed IRPs kept filled and still allocated before their memory goes back to the
// heap. While an IRP sits here, freedIrps_ still names it, so a second free is reported as a
// double free rather than landing on memory the heap has handed out again.
constexpr size_t kIrpQuarantine = 256;

// Every major function of a new driver object starts here. It completes the IRP with
// STATUS_INVALID_DEVICE_REQUEST and returns the same status, which keeps CallDriver's check that
// the returned status matches the completed one.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// DRIVER_OBJECT is the first member, so a PDRIVER_OBJECT from CreateDriverObject is reinterpreted
// as its block. The block's name string owns the characters that DriverName.Buffer points at, so
// they live exactly as long as the driver object.
struct DriverObjectBlock {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
    std::wstring name;
};

// Formats a pointer as the stream prints it, for failure messages.
std::string Hex(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

}  // namespace

// Releases whatever is still held at shutdown: live and quarantined IRPs, driver blocks, devices
// both live and pending deletion, and work items. Memory from calloc goes back with free, and
// driver blocks go back with delete.
IoManager::~IoManager() {
    for (auto& [irp, record] : irps_) std::free(irp);
    for (PIRP irp : irpQuarantine_) std::free(irp);
    for (PDRIVER_OBJECT d : drivers_) delete reinterpret_cast<DriverObjectBlock*>(d);
    for (PDEVICE_OBJECT d : deletePending_) std::free(d);
    for (PDEVICE_OBJECT d : devices_) std::free(d);
    for (auto& [item, record] : workItems_) std::free(item);
}

std::wstring IoManager::DriverName(PDRIVER_OBJECT driver) const {
    // An unknown or deleted driver gets a placeholder, so its freed block is never read.
    if (driver == nullptr || drivers_.count(driver) == 0) return L"(unloaded driver)";
    return reinterpret_cast<DriverObjectBlock*>(driver)->name;
}

// ---------------------------------------------------------------- drivers

PDRIVER_OBJECT IoManager::CreateDriverObject(const std::wstring& name) {
    auto* block = new DriverObjectBlock{};
    block->name = name;
    PDRIVER_OBJECT d = &block->driver;
    d->Type = 4;
    d->Size = sizeof(DRIVER_OBJECT);
    d->DriverExtension = &block->extension;
    block->extension.DriverObject = d;
    // The name's bytes are not terminated, and MaximumLength equals Length, which leaves no room
    // for the string to grow.
    d->DriverName.Buffer = block->name.data();
    d->DriverName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
    d->DriverName.MaximumLength = d->DriverName.Length;
    // Slots the driver's entry routine leaves unset still complete the IRP.
    for (auto& slot : d->MajorFunction) slot = InvalidDeviceRequest;
    drivers_.insert(d);
    return d;
}

void IoManager::DeleteDriverObject(PDRIVER_OBJECT driver) {
    // Extensions go first; their storage is owned by the map and is freed when the entry is
    // erased.
    driverExtensions_.erase(driver);
    drivers_.erase(driver);
    delete reinterpret_cast<DriverObjectBlock*>(driver);
}

// Extensions are kept per driver and keyed by the caller's id. A second allocation with the same
// id returns STATUS_OBJECT_NAME_COLLISION, and an injected fault returns
// STATUS_INSUFFICIENT_RESOURCES; both leave *extension null.
NTSTATUS IoManager::AllocateDriverExtension(PDRIVER_OBJECT driver, PVOID id, ULONG size, PVOID* extension) {
    auto& extensions = driverExtensions_[driver];
    if (extensions.count(id) != 0) {
        *extension = nullptr;
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (kernel_.faults().ShouldFail(FaultSite::DriverExtension)) {
        *extension = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A size of zero still allocates one byte so the pointer is non-null and distinct; the memset
    // then clears zero bytes.
    auto block = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
    std::memset(block.get(), 0, size);
    *extension = block.get();
    extensions[id] = std::move(block);
    return STATUS_SUCCESS;
}

PVOID IoManager::GetDriverExtension(PDRIVER_OBJECT driver, PVOID id) {
    auto it = driverExtensions_.find(driver);
    // Null for a driver that never allocated an extension, and null for an unknown id below.
    if (it == driverExtensions_.end()) return nullptr;
    auto ext = it->second.find(id);
    return ext == it->second.end() ? nullptr : ext->second.get();
}

// ---------------------------------------------------------------- devices

void IoManager::DeleteDevice(PDEVICE_OBJECT device) {
    // An address that is not a live device is reported. The message tells a device already
    // deleted, found in deletePending_, apart from an address that never was a device.
    if (devices_.count(device) == 0) {
        kernel_.Fail(rule::kObjectMisuse, deletePending_.count(device) != 0
                                              ? "IoDeleteDevice of a device already deleted"
                                              : "IoDeleteDevice of an address that is not a device object");
    }
    WmiDeviceDeleted(device);
    CheckFreedMemory(device, device->Size, "IoDeleteDevice");
    devices_.erase(device);
    PDRIVER_OBJECT driver = device->DriverObject;
    if (driver != nullptr) {
        // Walks the driver's NextDevice chain through a pointer to each link, so unlinking the
        // head and unlinking a middle device are the same step.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
            if (*link == device) {
                *link = device->NextDevice;
                break;
            }
        }
    }
    powerStates.erase({device, DevicePowerState});
    powerStates.erase({device, SystemPowerState});
    auto slot = powerSlots_.find(device);
    // The slot survives while a power IRP is still active, so PowerIrpStarted or PowerIrpCompleted
    // can still release it and wake the waiters on its event.
    if (slot != powerSlots_.end() && slot->second->active == nullptr) powerSlots_.erase(slot);
    // Remove locks inside the extension die with it.
    auto* begin = static_cast<unsigned char*>(device->DeviceExtension);
    // The extension spans from DeviceExtension to the end of the block, its 16-byte rounding
    // included. With no extension, DeviceExtension is null and Size is sizeof(DEVICE_OBJECT), so
    // the range is empty and no lock is dropped.
    auto* end = begin + device->Size - sizeof(DEVICE_OBJECT);
    // Each remove lock whose address lies inside the extension is erased.
    for (auto it = removeLocks_.begin(); it != removeLocks_.end();) {
        auto* p = reinterpret_cast<unsigned char*>(it->first);
        it = (p >= begin && p < end) ? removeLocks_.erase(it) : std::next(it);
    }
    // A device that another is still attached to stays in memory until that
    // one detaches: a driver above detaches from its lower device after
    // passing a removal down, when the lower driver has already deleted it.
    // A referenced device stays until its last dereference.
    deletePending_.insert(device);
    // Frees the device now if nothing is attached above it and no reference remains; otherwise the
    // free waits for Detached or Dereferenced.
    ReleaseDeletedDevice(device);
}

// Tells whether an address lies inside any device object or its extension, live or pending
// deletion, by a linear scan of both sets.
bool IoManager::DeviceHolds(const void* p) const {
    auto* address = static_cast<const unsigned char*>(p);
    for (const auto* set : {&devices_, &deletePending_}) {
        for (PDEVICE_OBJECT d : *set) {
            auto* begin = reinterpret_cast<const unsigned char*>(d);
            if (address >= begin && address < begin + d->Size) return true;
        }
    }
    return false;
}

// Acts only on a device that IoDeleteDevice has already been called on. The whole block is
// overwritten with a fill byte before it is freed, so a stale pointer reads the pattern rather
// than old fields.
void IoManager::ReleaseDeletedDevice(PDEVICE_OBJECT device) {
    if (deletePending_.count(device) == 0) return;
    if (device->AttachedDevice != nullptr || device->ReferenceCount > 0) return;
    deletePending_.erase(device);
    std::memset(device, 0xDD, device->Size);
    std::free(device);
}

// Called after IoDetachDevice and after ObDereferenceObject, since either can drop the last thing
// keeping a deleted device in memory.
void IoManager::Detached(PDEVICE_OBJECT device) {
    ReleaseDeletedDevice(device);
}

void IoManager::Dereferenced(PDEVICE_OBJECT device) {
    ReleaseDeletedDevice(device);
}

// ---------------------------------------------------------------- IRPs

PIRP IoManager::AllocateIrp(CCHAR stackSize, bool builtByIoManager) {
    irpAllocations_++;
    // For a stack size of 3 this is sizeof(IRP) plus three IO_STACK_LOCATIONs.
    USHORT size = IoSizeOfIrp(stackSize);
    auto* irp = static_cast<PIRP>(std::calloc(1, size));
    IoInitializeIrp(irp, size, stackSize);
    // An address the heap hands out again is no longer a freed IRP.
    freedIrps_.erase(irp);
    IrpRecord& record = irps_[irp];
    // The record is reset even when the map already had an entry for this address.
    record = IrpRecord{};
    record.builtByIoManager = builtByIoManager;
    Renew(irp, record);
    return irp;
}

// Held means a driver's location is current: while in flight or completing, CurrentLocation is at
// most StackCount. With StackCount 2, location 3 means the IRP is back with its owner and is not
// held, even during completion.
bool IoManager::HeldBelow(PIRP irp, const IrpRecord& record) {
    return (record.state == IrpRecord::State::InFlight || record.state == IrpRecord::State::Completing) &&
           irp->CurrentLocation <= irp->StackCount;
}

// Each reuse gets a new generation, so dispatch frames and completion walks from the previous use
// no longer match. The locations vector has StackCount+2 entries so it can be indexed by
// CurrentLocation, which runs up to StackCount+1.
void IoManager::Renew(PIRP irp, IrpRecord& record) {
    record.state = IrpRecord::State::Idle;
    record.generation = nextGeneration_++;
    record.locations.assign(static_cast<size_t>(irp->StackCount) + 2, 0);
    record.startNextPowerCalls.clear();
    record.pnpBottom = nullptr;
    record.reachedBottom = false;
    record.unhandledPnp = false;
    record.pnpRemove = false;
}

// The slot is created on first use with a notification event that starts signaled, meaning idle.
// The wait loops because the event wakes every waiter, and another may claim the slot before this
// one runs again.
void IoManager::WaitPowerIdle(PDEVICE_OBJECT device) {
    auto& slot = powerSlots_[device];
    if (!slot) {
        slot = std::make_unique<PowerSlot>();
        KeInitializeEvent(&slot->idle, NotificationEvent, TRUE);
    }
    while (slot->active != nullptr) KeWaitForSingleObject(&slot->idle, Executive, KernelMode, FALSE, nullptr);
}

// Allows one power IRP per device at a time: waits for the slot, then claims it and clears the
// event. WaitPowerIdle has created the slot, so the dereference finds one.
void IoManager::PowerIrpSent(PDEVICE_OBJECT device, PIRP irp) {
    WaitPowerIdle(device);
    PowerSlot& slot = *powerSlots_[device];
    slot.active = irp;
    KeClearEvent(&slot.idle);
}

// The driver's PoStartNextPowerIrp releases the device's slot; the call is a no-op when nothing is
// active.
void IoManager::PowerIrpStarted(PDEVICE_OBJECT device) {
    auto it = powerSlots_.find(device);
    if (it == powerSlots_.end() || it->second->active == nullptr) return;
    it->second->active = nullptr;
    KeSetEvent(&it->second->idle, IO_NO_INCREMENT, FALSE);
}

// At final completion, every slot still holding this IRP is released and its waiters are woken,
// across all devices.
void IoManager::PowerIrpCompleted(PIRP irp) {
    for (auto& [device, slot] : powerSlots_) {
        if (slot->active == irp) {
            slot->active = nullptr;
            KeSetEvent(&slot->idle, IO_NO_INCREMENT, FALSE);
        }
    }
}

// Counts live IRPs built by IoBuildDeviceIoControlRequest or IoBuildSynchronousFsdRequest.
size_t IoManager::ThreadIrpsInUse() const {
    size_t n = 0;
    for (auto& [irp, record] : irps_) n += record.builtByIoManager ? 1 : 0;
    return n;
}

// Removes the given frame by identity, wherever it sits in the list.
void IoManager::PopFrame(DispatchFrame* frame) {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (*it == frame) {
            frames_.erase(it);
            return;
        }
    }
}

// The completion walk calls this at each location. Every frame with the same IRP, generation and
// location gets the pending marks and status seen there, because after the dispatch routine
// returns the IRP itself may already be freed or reused.
void IoManager::PassedLocation(PIRP irp, uint64_t generation, int location, bool marked, bool markedBelow) {
    for (DispatchFrame* frame : frames_) {
        if (frame->irp == irp && frame->generation == generation && frame->location == location) {
            frame->passed = true;
            frame->markedWhenPassed = marked;
            frame->markedBelowWhenPassed = markedBelow;
            frame->statusWhenPassed = irp->IoStatus.Status;
        }
    }
}

IrpRecord* IoManager::Find(PIRP irp) {
    auto it = irps_.find(irp);
    return it == irps_.end() ? nullptr : &it->second;
}

// An unknown address is reported as a double free when freedIrps_ knows it, and otherwise as not
// an IRP. Freeing while a driver still holds the IRP is reported too.
void IoManager::FreeIrp(PIRP irp) {
    auto it = irps_.find(irp);
    if (it == irps_.end()) {
        kernel_.Fail(rule::kDoubleFree, freedIrps_.count(irp) != 0 ? "IoFreeIrp of an IRP already freed"
                                                                   : "IoFreeIrp of an address that is not an IRP");
    }
    if (HeldBelow(irp, it->second)) {
        kernel_.Fail(rule::kIrpFreedInUse, "IoFreeIrp of IRP " + Hex(irp) + " while a driver still holds it");
    }
    irps_.erase(it);
    freedIrps_.insert(irp);
    // Size is read before the fill overwrites it. The filled IRP then waits in quarantine, and
    // when there are more than kIrpQuarantine the oldest is really freed.
    std::memset(irp, 0xDD, irp->Size);
    irpQuarantine_.push_back(irp);
    if (irpQuarantine_.size() > kIrpQuarantine) {
        freedIrps_.erase(irpQuarantine_.front());
        std::free(irpQuarantine_.front());
        irpQuarantine_.pop_front();
    }
}

// Runs once completion has passed the top location. A driver's own IRP must be stopped by its
// completion routine with STATUS_MORE_PROCESSING_REQUIRED, so reaching here with one is a failure.
// A removal must have reached the bus driver's device, and an unhandled Plug and Play request must
// still carry STATUS_NOT_SUPPORTED.
void IoManager::FinalCompletion(PIRP irp, IrpRecord& record) {
    if (!record.builtByIoManager) {
        kernel_.Fail(rule::kDriverIrpCompletedToTop,
                     "IRP " + Hex(irp) + " was allocated by a driver and its completion reached the I/O manager");
    }
    record.state = IrpRecord::State::Completed;
    if (record.pnpRemove && !record.reachedBottom) {
        kernel_.Fail(rule::kPnpRemoveNotPassedDown,
                     "IRP_MN_REMOVE_DEVICE completed without reaching the bus driver's physical device");
    }
    if (record.unhandledPnp && irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        kernel_.Fail(rule::kPnpUnhandledStatusChanged,
                     "a Plug and Play request with a minor code no driver handles completed with " +
                         FormatStatus(irp->IoStatus.Status) + " instead of the STATUS_NOT_SUPPORTED it came with");
    }
    // Buffered output goes back for every status that is not an error,
    // warnings such as STATUS_BUFFER_OVERFLOW included, Information bytes of
    // it: more than the caller's buffer holds would overrun it.
    if (record.callerOutput != nullptr && record.callerOutputLength != 0 && !NT_ERROR(irp->IoStatus.Status)) {
        // Information bytes are copied back: with a 16-byte output buffer, Information 20 is
        // reported as an overrun. An error status such as 0xC0000001 copies nothing, while
        // STATUS_BUFFER_OVERFLOW does copy.
        size_t n = irp->IoStatus.Information;
        if (n > record.callerOutputLength) {
            kernel_.Fail(rule::kCopyBackOverrun,
                         "a buffered request completed with Information " + std::to_string(n) + " and status " +
                             FormatStatus(irp->IoStatus.Status) + " for an output buffer of " +
                             std::to_string(record.callerOutputLength) + " bytes");
        }
        std::memcpy(record.callerOutput, record.systemBuffer.data(), n);
    }
    // The status block target, the event and the status are taken before FreeIrp fills the IRP. So
    // when the waiter's event is set, the IRP is already gone.
    PIO_STATUS_BLOCK iosb = irp->UserIosb;
    PKEVENT event = irp->UserEvent;
    IO_STATUS_BLOCK status = irp->IoStatus;
    // The power slot is released before the IRP's memory is filled.
    PowerIrpCompleted(irp);
    FreeIrp(irp);
    if (iosb != nullptr) *iosb = status;
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

// ---------------------------------------------------------------- work items

void IoManager::QueueWork(std::function<void()> work) {
    Scheduler& sched = kernel_.scheduler();
    // The first queued work starts the single system worker thread. Its event is a synchronization
    // event, so the worker rechecks the queue after each wake and runs items in FIFO order.
    if (!workerStarted_) {
        workerStarted_ = true;
        workAvailable_.Type = SIM_OBJECT_EVENT_SYNCHRONIZATION;
        kernel_.CreateThread("system worker", [this, &sched] {
            for (;;) {
                while (workQueue_.empty()) sched.WaitOn(&workAvailable_, -1, "the delayed work queue");
                // The item leaves the queue before it runs, so it may queue more work itself.
                auto item = std::move(workQueue_.front());
                workQueue_.pop_front();
                KIRQL before = KeGetCurrentIrql();
                item();
                if (KeGetCurrentIrql() != before) {
                    kernel_.Fail(rule::kIrqlChangedByDispatch, "a work item returned at another IRQL");
                }
            }
        });
    }
    // The item is queued before the signal, so a woken worker always finds it.
    workQueue_.push_back(std::move(work));
    workAvailable_.SignalState = 1;
    sched.Signal(&workAvailable_);
}

}  // namespace sim

using sim::IrpRecord;
using sim::Kernel;

namespace {

// The current kernel's I/O manager, for the C entry points below.
sim::IoManager& Io() {
    return Kernel::Current().io();
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- objects

NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
    sim::Point("IoCreateDevice");
    Kernel& kernel = Kernel::Current();
    sim::CheckIrql("IoCreateDevice", PASSIVE_LEVEL);
    *DeviceObject = nullptr;
    // *DeviceObject was cleared first, so an injected failure leaves it null.
    if (kernel.faults().ShouldFail(sim::FaultSite::DeviceObject)) return STATUS_INSUFFICIENT_RESOURCES;
    // The extension is rounded up to 16 bytes and placed right after the DEVICE_OBJECT: 20 becomes
    // 32, and 0 adds nothing and leaves DeviceExtension null.
    size_t size = sizeof(DEVICE_OBJECT) + ((DeviceExtensionSize + 15) & ~15u);
    auto* device = static_cast<PDEVICE_OBJECT>(std::calloc(1, size));
    device->Type = 3;
    device->Size = static_cast<USHORT>(size);
    device->ReferenceCount = 0;
    device->DriverObject = DriverObject;
    device->DeviceExtension = DeviceExtensionSize != 0 ? device + 1 : nullptr;
    device->DeviceType = DeviceType;
    device->Characteristics = DeviceCharacteristics;
    // DO_DEVICE_INITIALIZING stays set until the driver clears it.
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    // Starts at 1; attaching raises it to one more than the device below.
    device->StackSize = 1;
    // New devices go to the front of the driver's device list.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    kernel.io().DeviceCreated(device);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    sim::Point("IoDeleteDevice");
    sim::CheckIrql("IoDeleteDevice", PASSIVE_LEVEL);
    Io().DeleteDevice(DeviceObject);
}

// Walks to the top of the target's stack first, so attaching to any device in the stack lands on
// top. With a physical device at StackSize 1, a function device gets 2 and a filter above it 3.
// Returns the device attached to, which is the one to call down to; an injected fault returns null
// and leaves the stack unchanged.
PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    sim::Point("IoAttachDeviceToDeviceStack");
    sim::CheckIrql("IoAttachDeviceToDeviceStack", DISPATCH_LEVEL);
    // The platform refuses an attachment to a stack that is going away; fault
    // injection stands for that.
    if (Kernel::Current().faults().ShouldFail(sim::FaultSite::Attach)) return nullptr;
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    sim::Point("IoDetachDevice");
    sim::CheckIrql("IoDetachDevice", PASSIVE_LEVEL);
    // Clears the link on the lower device; if that device was already deleted, it may be freed
    // now.
    TargetDevice->AttachedDevice = nullptr;
    Io().Detached(TargetDevice);
}

PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    sim::Point("IoGetAttachedDeviceReference");
    sim::CheckIrql("IoGetAttachedDeviceReference", DISPATCH_LEVEL);
    PDEVICE_OBJECT top = DeviceObject;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // The caller owes an ObDereferenceObject for this reference.
    top->ReferenceCount++;
    return top;
}

// The only objects drivers reference in this kernel are device objects.
VOID NTAPI ObReferenceObject(PVOID Object) {
    sim::CheckIrql("ObReferenceObject", DISPATCH_LEVEL);
    // The count is what keeps a deleted device in memory in ReleaseDeletedDevice.
    static_cast<PDEVICE_OBJECT>(Object)->ReferenceCount++;
}

// A device deleted while referenced is freed at its last dereference.
VOID NTAPI ObDereferenceObject(PVOID Object) {
    sim::CheckIrql("ObDereferenceObject", DISPATCH_LEVEL);
    auto* device = static_cast<PDEVICE_OBJECT>(Object);
    // Dereferencing at a count of zero is reported; each valid dereference may free a deleted
    // device.
    if (device->ReferenceCount <= 0) {
        Kernel::Current().Fail(sim::rule::kObjectMisuse, "ObDereferenceObject of an object with no reference");
    }
    device->ReferenceCount--;
    Io().Dereferenced(device);
}

NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                               ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
    sim::Point("IoAllocateDriverObjectExtension");
    // Allocation and lookup are keyed by driver and by the caller's id address.
    return Io().AllocateDriverExtension(DriverObject, ClientIdentificationAddress, DriverObjectExtensionSize,
                                        DriverObjectExtension);
}

PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
    sim::Point("IoGetDriverObjectExtension");
    return Io().GetDriverExtension(DriverObject, ClientIdentificationAddress);
}

// ---------------------------------------------------------------- IRPs

USHORT NTAPI IoSizeOfIrp(CCHAR StackSize) {
    // For a stack size of 4 this is sizeof(IRP) plus four IO_STACK_LOCATIONs.
    return static_cast<USHORT>(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
}

VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    std::memset(Irp, 0, PacketSize);
    Irp->Type = 6;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // No location is current yet: CurrentLocation is StackCount+1, and the pointer sits one past
    // the last location, which follows the IRP in memory. The first IoSetNextIrpStackLocation
    // lands on location StackCount, the top driver's; lower drivers get lower locations.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    // An empty list points at itself.
    Irp->ThreadListEntry.Flink = Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
}

// ChargeQuota is ignored. The IRP is marked as driver-built, so its owner frees it and its
// completion must not reach the top.
PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    sim::Point("IoAllocateIrp");
    Kernel& kernel = Kernel::Current();
    sim::CheckIrql("IoAllocateIrp", DISPATCH_LEVEL);
    if (kernel.faults().ShouldFail(sim::FaultSite::Irp)) return nullptr;
    return Io().AllocateIrp(StackSize, false);
}

VOID NTAPI IoFreeIrp(PIRP Irp) {
    sim::Point("IoFreeIrp");
    sim::CheckIrql("IoFreeIrp", DISPATCH_LEVEL);
    IrpRecord* record = Io().Find(Irp);
    // IRPs built by the I/O manager are freed by FinalCompletion, so freeing one here is reported.
    if (record != nullptr && record->builtByIoManager) {
        Kernel::Current().Fail(sim::rule::kThreadIrpFreed,
                               "IoFreeIrp of an IRP built by IoBuildDeviceIoControlRequest or "
                               "IoBuildSynchronousFsdRequest: the I/O manager frees it when it completes");
    }
    Io().FreeIrp(Irp);
}

VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    sim::Point("IoReuseIrp");
    sim::CheckIrql("IoReuseIrp", DISPATCH_LEVEL);
    Kernel& kernel = Kernel::Current();
    IrpRecord* record = Io().Find(Irp);
    if (record == nullptr) kernel.Fail(sim::rule::kObjectMisuse, "IoReuseIrp of a freed IRP");
    // The owner may reuse its IRP once the drivers below have finished with
    // it, also from its own completion routine.
    if (sim::IoManager::HeldBelow(Irp, *record)) {
        kernel.Fail(sim::rule::kIrpReusedInUse, "IoReuseIrp while a driver below still holds the IRP");
    }
    // AllocationFlags survive the reinitialization; everything else is cleared, and Renew gives
    // the IRP a new generation.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    Io().Renew(Irp, *record);
}

PIO_STACK_LOCATION NTAPI IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION NTAPI IoGetNextIrpStackLocation(PIRP Irp) {
    // The next driver's location is one entry lower in memory.
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

// The following IoCallDriver moves back down onto this same location, so the driver below sees the
// caller's parameters and the caller's DeviceObject until CallDriver overwrites it.
VOID NTAPI IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

VOID NTAPI IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Copies every field up to but not including CompletionRoutine; the fields from
    // CompletionRoutine on stay as they are in the next location. Clearing Control keeps this
    // driver's pending mark and invoke flags from passing down.
    std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
    next->Control = 0;
}

VOID NTAPI IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

VOID NTAPI IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    // The routine goes into the lower driver's location. The completion walk reads it once that
    // location completes, then steps up so the routine runs as its owner's.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    // The exchange is atomic and returns the previous routine, so only one of IoCancelIrp and a
    // driver clearing the routine gets a non-null routine back.
    return reinterpret_cast<PDRIVER_CANCEL>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&Irp->CancelRoutine),
                                   reinterpret_cast<PVOID>(CancelRoutine)));
}

}  // extern "C"

namespace sim {

std::string DriverText(PDRIVER_OBJECT driver) {
    std::wstring name = Kernel::Current().io().DriverName(driver);
    std::string text;
    // Each wide character outside printable ASCII, 32 through 126, becomes '?'.
    for (wchar_t c : name) text += c >= 32 && c < 127 ? static_cast<char>(c) : '?';
    return "driver '" + text + "'";
}

std::string DriverOfDevice(PDEVICE_OBJECT device) {
    // A null device is the sender of a top-level IRP, which has no driver.
    if (device == nullptr) return "the I/O manager";
    return DriverText(device->DriverObject);
}

namespace {

std::string DriverOf(PDEVICE_OBJECT device) {
    return DriverOfDevice(device);
}

std::string Dispatched(UCHAR major, PDRIVER_OBJECT driver) {
    return "the dispatch routine for major function " + std::to_string(major) + " of " + DriverText(driver);
}

// Keeps a running dispatch routine's frame registered, whatever way it ends.
class FrameScope {
  public:
    // The frame lives on CallDriver's stack, so it must leave the list before CallDriver returns,
    // or PassedLocation would write into a dead frame.
    FrameScope(IoManager& io, DispatchFrame& frame) : io_(io), frame_(frame) { io_.PushFrame(&frame_); }
    ~FrameScope() { io_.PopFrame(&frame_); }

  private:
    IoManager& io_;
    DispatchFrame& frame_;
};

}  // namespace

namespace {

IrpCrossing DescribeCrossing(IrpCrossing::Kind kind, PIRP irp, const IO_STACK_LOCATION& stack, uint64_t generation,
                             int location) {
    IrpCrossing crossing;
    crossing.kind = kind;
    crossing.irp = irp;
    crossing.generation = generation;
    crossing.location = location;
    crossing.to = stack.DeviceObject;
    crossing.majorFunction = stack.MajorFunction;
    crossing.minorFunction = stack.MinorFunction;
    // The control code is filled only for device control requests and the power fields only for
    // power requests; other kinds keep their defaults.
    if (stack.MajorFunction == IRP_MJ_DEVICE_CONTROL || stack.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        crossing.ioControlCode = stack.Parameters.DeviceIoControl.IoControlCode;
    }
    if (stack.MajorFunction == IRP_MJ_POWER) {
        crossing.powerType = stack.Parameters.Power.Type;
        crossing.powerState = stack.Parameters.Power.State;
    }
    crossing.status = irp->IoStatus.Status;
    crossing.time = Kernel::Current().Now();
    return crossing;
}

}  // namespace

// IoCallDriver and PoCallDriver: hands the IRP to the next driver's dispatch
// routine and checks what it returns against the IRP.
NTSTATUS CallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool power) {
    Kernel& kernel = Kernel::Current();
    IoManager& io = kernel.io();
    IrpRecord* record = io.Find(Irp);
    if (record == nullptr) kernel.Fail(rule::kObjectMisuse, "IoCallDriver with a freed IRP");
    // Location 1 is the bottom: with CurrentLocation 1 there is nothing below to call, for example
    // with StackCount 2 after two calls.
    if (Irp->CurrentLocation <= 1) {
        kernel.Fail(rule::kNoStackLocation, "IoCallDriver with no stack location left for the device below (StackCount " +
                                                std::to_string(Irp->StackCount) + ")");
    }
    if (!io.DeviceAlive(DeviceObject)) {
        kernel.Fail(rule::kObjectMisuse, "IoCallDriver to a device object that was deleted or never created");
    }
    // Null for a top-level call, where CurrentLocation is still StackCount+1.
    PDEVICE_OBJECT caller = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // A location skipped or copied by the caller still names the caller.
    PDEVICE_OBJECT sender = stack->DeviceObject;
    stack->DeviceObject = DeviceObject;
    UCHAR major = stack->MajorFunction;
    if (major == IRP_MJ_POWER && !power) {
        kernel.Fail(rule::kPowerIrpWithIoCallDriver,
                    DriverOf(caller) + " passed a power IRP on with IoCallDriver instead of PoCallDriver");
    }
    if (record->unhandledPnp && Irp->IoStatus.Status != STATUS_NOT_SUPPORTED) {
        kernel.Fail(rule::kPnpUnhandledStatusChanged,
                    DriverOf(caller) + " passed down a Plug and Play request with a minor code it does not handle "
                                       "after changing its status to " + FormatStatus(Irp->IoStatus.Status));
    }
    record->state = IrpRecord::State::InFlight;
    int location = Irp->CurrentLocation;
    // Every driver a power IRP reaches is entered with zero PoStartNextPowerIrp calls. emplace
    // leaves an existing count alone if the same driver is reached twice.
    if (major == IRP_MJ_POWER) record->startNextPowerCalls.emplace(DeviceObject->DriverObject, 0);
    // Marks that a removal reached the bus driver's device, which FinalCompletion requires.
    if (DeviceObject == record->pnpBottom) record->reachedBottom = true;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    DispatchFrame frame;
    frame.irp = Irp;
    frame.generation = record->generation;
    frame.location = location;
    KIRQL irql = KeGetCurrentIrql();
    // A crossing is only built when someone observes.
    if (!io.irpObservers.empty()) {
        IrpCrossing crossing = DescribeCrossing(IrpCrossing::Kind::Call, Irp, *stack, record->generation, location);
        crossing.from = sender;
        crossing.to = DeviceObject;
        io.ReportCrossing(crossing);
    }

    NTSTATUS status;
    {
        FrameScope scope(io, frame);
        // Dispatches through the driver's table at the request's major function.
        status = driver->MajorFunction[major](DeviceObject, Irp);
    }

    if (KeGetCurrentIrql() != irql) {
        kernel.Fail(rule::kIrqlChangedByDispatch, Dispatched(major, driver) + " entered at IRQL " +
                                                      std::to_string(irql) + " and returned at " +
                                                      std::to_string(KeGetCurrentIrql()));
    }
    // The request may be completed and freed, or reused, by now: what the
    // completion walk saw of this location is in the frame.
    if (frame.passed) {
        if (status == STATUS_PENDING && !frame.markedWhenPassed) {
            kernel.Fail(rule::kPendingNotMarked,
                        Dispatched(major, driver) +
                            (frame.markedBelowWhenPassed
                                 ? " returned STATUS_PENDING through a completion routine that did not propagate "
                                   "the pending mark of the driver below"
                                 : " returned STATUS_PENDING for an IRP it never marked pending"));
        }
        if (status != STATUS_PENDING && frame.markedWhenPassed) {
            kernel.Fail(rule::kMarkedNotPending, Dispatched(major, driver) +
                                                     " marked the IRP pending and returned " + FormatStatus(status));
        }
        if (status != STATUS_PENDING && status != frame.statusWhenPassed) {
            kernel.Fail(rule::kReturnedStatusMismatch, Dispatched(major, driver) + " returned " +
                                                           FormatStatus(status) + " for an IRP it completed with " +
                                                           FormatStatus(frame.statusWhenPassed));
        }
    } else {
        // Not completed past this location: the IRP is still held here or
        // below, so it must have been pended.
        record = io.Find(Irp);
        // The IRP may be freed or reused by now, so only a record of the same generation still
        // describes it.
        bool same = record != nullptr && record->generation == frame.generation;
        if (status == STATUS_PENDING) {
            // Pended but not completed: the completion walk checks the mark when it later passes
            // this location.
            if (same) record->locations[location] |= IrpRecord::kAwaitingMark;
        } else if (same) {
            // The driver's own location is found from the array base, since the current pointer
            // may have moved: location L is entry L-1 after the IRP, so location 1 is Irp+1.
            PIO_STACK_LOCATION own = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + (location - 1);
            if (own->Control & SL_PENDING_RETURNED) {
                kernel.Fail(rule::kMarkedNotPending, Dispatched(major, driver) +
                                                         " marked the IRP pending and returned " + FormatStatus(status));
            }
            kernel.Fail(rule::kReturnedStatusMismatch, Dispatched(major, driver) + " returned " +
                                                           FormatStatus(status) +
                                                           " for an IRP it neither completed nor pended");
        }
    }
    return status;
}

}  // namespace sim

extern "C" {

NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    sim::Point("IofCallDriver");
    sim::CheckIrql("IoCallDriver", DISPATCH_LEVEL);
    // false marks this as IoCallDriver, so passing a power IRP this way is reported.
    NTSTATUS status = sim::CallDriver(DeviceObject, Irp, false);
    sim::Point("IofCallDriver:return");
    return status;
}

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    sim::Point("IofCompleteRequest");
    sim::CheckIrql("IoCompleteRequest", DISPATCH_LEVEL);
    Kernel& kernel = Kernel::Current();
    sim::IoManager& io = kernel.io();
    IrpRecord* record = io.Find(Irp);
    if (record == nullptr) {
        kernel.Fail(sim::rule::kIrpCompletedTwice, "IoCompleteRequest of an IRP already completed and freed");
    }
    if (record->state == IrpRecord::State::Completing || record->state == IrpRecord::State::Completed) {
        kernel.Fail(sim::rule::kIrpCompletedTwice, "IoCompleteRequest of an IRP whose completion is running or ran");
    }
    // A thread IRP whose completion stopped at the top with
    // STATUS_MORE_PROCESSING_REQUIRED is finished with another
    // IoCompleteRequest; any other IRP held by no driver has completed.
    bool finishingThreadIrp = record->builtByIoManager && record->state == IrpRecord::State::InFlight;
    if (Irp->CurrentLocation > Irp->StackCount && record->state != IrpRecord::State::Idle && !finishingThreadIrp) {
        kernel.Fail(sim::rule::kIrpCompletedTwice,
                    "IoCompleteRequest of an IRP that no driver holds: its completion already ran");
    }
    if (Irp->CancelRoutine != nullptr) {
        kernel.Fail(sim::rule::kCompletedWithCancelRoutine, "IoCompleteRequest of an IRP with a cancel routine set");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        kernel.Fail(sim::rule::kObjectMisuse, "IoCompleteRequest with status STATUS_PENDING");
    }
    // The generation is kept to spot a completion routine that frees or reuses the IRP.
    record->state = IrpRecord::State::Completing;
    uint64_t generation = record->generation;

    // Walks from the current location up to the top. After location L completes, the routine
    // stored in L runs as the owner of L+1.
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        int location = Irp->CurrentLocation;
        bool marked = (stack->Control & SL_PENDING_RETURNED) != 0;
        uint8_t& flags = record->locations[location];
        bool awaiting = (flags & IrpRecord::kAwaitingMark) != 0;
        // Records that the walk passed here and whether the location was marked, for CallDriver's
        // checks and for the location above.
        flags |= IrpRecord::kPassed | (marked ? IrpRecord::kMarkedWhenPassed : 0);
        bool markedBelow = location > 1 && (record->locations[location - 1] & IrpRecord::kMarkedWhenPassed) != 0;
        io.PassedLocation(Irp, generation, location, marked, markedBelow);
        if (!io.irpObservers.empty()) {
            io.ReportCrossing(sim::DescribeCrossing(sim::IrpCrossing::Kind::Completion, Irp, *stack, generation,
                                                    location));
        }
        // CallDriver saw STATUS_PENDING returned here, so the location must carry the pending
        // mark.
        if (awaiting && !marked) {
            kernel.Fail(sim::rule::kPendingNotMarked,
                        std::string("the dispatch routine at stack location ") + std::to_string(location) +
                            (markedBelow ? " returned STATUS_PENDING through a completion routine that did not "
                                           "propagate the pending mark of the driver below"
                                         : " returned STATUS_PENDING for an IRP it never marked pending"));
        }

        // Drivers' completion routines read the mark of the location just completed through
        // PendingReturned.
        Irp->PendingReturned = marked;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        UCHAR majorFunction = stack->MajorFunction;
        // The completed location is cleared before its routine runs, except for its major
        // function.
        std::memset(stack, 0, sizeof(*stack));
        stack->MajorFunction = majorFunction;
        IoSkipCurrentIrpStackLocation(Irp);  // up to the location of the routine's owner

        NTSTATUS status = Irp->IoStatus.Status;
        // An error status such as STATUS_CANCELLED skips a routine set only to run on success. A
        // cancelled IRP still runs one set with SL_INVOKE_ON_CANCEL, whatever its status.
        bool invoke = routine != nullptr &&
                      ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                       (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            // Null when the top-level sender set the routine, since no location is current there.
            PDEVICE_OBJECT owner =
                Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            KIRQL irql = KeGetCurrentIrql();
            NTSTATUS result = routine(owner, Irp, context);
            if (KeGetCurrentIrql() != irql) {
                kernel.Fail(sim::rule::kIrqlChangedByCompletion, "a completion routine returned at another IRQL");
            }
            // The walk stops and the owner holds the IRP again. InFlight is restored only when the
            // IRP is still the same use and still completing, so the owner may complete, free or
            // reuse it.
            if (result == STATUS_MORE_PROCESSING_REQUIRED) {
                // The IRP is back in the hands of the routine's owner, unless
                // the routine already freed or reused it.
                record = io.Find(Irp);
                if (record != nullptr && record->generation == generation &&
                    record->state == IrpRecord::State::Completing) {
                    record->state = IrpRecord::State::InFlight;
                }
                sim::Point("IofCompleteRequest:return");
                return;
            }
            // A routine that lets completion continue must leave the same IRP in place.
            record = io.Find(Irp);
            if (record == nullptr || record->generation != generation) {
                kernel.Fail(sim::rule::kIrpFreedInUse,
                            "a completion routine freed or reused the IRP and let its completion continue");
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    // Each driver the power IRP reached must have called PoStartNextPowerIrp at least once before
    // the IRP completes.
    for (auto& [driver, calls] : record->startNextPowerCalls) {
        if (calls == 0) {
            std::wstring name = io.DriverName(driver);
            kernel.Fail(sim::rule::kPowerIrpNotStarted,
                        "a power IRP completed that driver '" + std::string(name.begin(), name.end()) +
                            "' received and never called PoStartNextPowerIrp for");
        }
    }
    io.FinalCompletion(Irp, *record);
    sim::Point("IofCompleteRequest:return");
}

VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    sim::CheckIrql("IoAcquireCancelSpinLock", DISPATCH_LEVEL);
    // A single cancel spin lock is kept by the I/O manager for all IRPs.
    KeAcquireSpinLock(&Io().cancelSpinLock, Irql);
}

VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&Io().cancelSpinLock, Irql);
}

BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    sim::Point("IoCancelIrp");
    sim::CheckIrql("IoCancelIrp", DISPATCH_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    // With no cancel routine set, Cancel stays TRUE and the lock is released here.
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    // The routine runs holding the cancel spin lock, with the IRQL to restore in CancelIrql, and
    // is given the device of the current location.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                         ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                         BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                         PIO_STATUS_BLOCK IoStatusBlock) {
    sim::Point("IoBuildDeviceIoControlRequest");
    Kernel& kernel = Kernel::Current();
    sim::CheckIrql("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL);
    if (kernel.faults().ShouldFail(sim::FaultSite::Irp)) return nullptr;
    // The stack size is taken from the target device. The IRP is marked as built by the I/O
    // manager, which frees it and copies output back at completion.
    PIRP irp = kernel.io().AllocateIrp(DeviceObject->StackSize, true);
    IrpRecord& record = *kernel.io().Find(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    // METHOD_NEITHER passes the caller's pointers through unchanged.
    if (METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_NEITHER) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
    } else {
        // Every other method shares one system buffer sized to the larger length: input 8 and
        // output 64 give 64 bytes, the first 8 holding the input. When both lengths are zero,
        // SystemBuffer stays null.
        size_t size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (size != 0) {
            record.systemBuffer.assign(size, 0);
            if (InputBuffer != nullptr) std::memcpy(record.systemBuffer.data(), InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = record.systemBuffer.data();
        }
        record.callerOutput = OutputBuffer;
        // With no output buffer the length is 0, so FinalCompletion copies nothing back.
        record.callerOutputLength = OutputBuffer != nullptr ? OutputBufferLength : 0;
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    return irp;
}

PIRP NTAPI IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                        ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                        PIO_STATUS_BLOCK IoStatusBlock) {
    sim::Point("IoBuildSynchronousFsdRequest");
    Kernel& kernel = Kernel::Current();
    sim::CheckIrql("IoBuildSynchronousFsdRequest", PASSIVE_LEVEL);
    if (kernel.faults().ShouldFail(sim::FaultSite::Irp)) return nullptr;
    PIRP irp = kernel.io().AllocateIrp(DeviceObject->StackSize, true);
    IrpRecord& record = *kernel.io().Find(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    // Only reads and writes get parameters; any other major function carries just its code. Both
    // use the Read parameters.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        next->Parameters.Read.ByteOffset.QuadPart = StartingOffset != nullptr ? StartingOffset->QuadPart : 0;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            // A zero length still gets a one-byte buffer, so SystemBuffer is non-null. Writes copy
            // the data in now, and reads copy it back at completion.
            record.systemBuffer.assign(Length == 0 ? 1 : Length, 0);
            if (MajorFunction == IRP_MJ_WRITE && Length != 0) std::memcpy(record.systemBuffer.data(), Buffer, Length);
            irp->AssociatedIrp.SystemBuffer = record.systemBuffer.data();
            if (MajorFunction == IRP_MJ_READ) {
                record.callerOutput = Buffer;
                record.callerOutputLength = Length;
            }
        } else {
            // Without buffered I/O the caller's buffer is passed as is.
            irp->UserBuffer = Buffer;
        }
    }
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    return irp;
}

// ---------------------------------------------------------------- work items

struct _IO_WORKITEM {
    // The device is referenced while the item is queued; queued mirrors the flag in the I/O
    // manager's record.
    PDEVICE_OBJECT DeviceObject;
    bool queued;
    WORK_QUEUE_TYPE queueType;
};

PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    sim::Point("IoAllocateWorkItem");
    sim::CheckIrql("IoAllocateWorkItem", DISPATCH_LEVEL);
    Kernel& kernel = Kernel::Current();
    if (kernel.faults().ShouldFail(sim::FaultSite::WorkItem)) return nullptr;
    auto* item = static_cast<PIO_WORKITEM>(std::calloc(1, sizeof(IO_WORKITEM)));
    item->DeviceObject = DeviceObject;
    item->queued = false;
    // The record notes the device's driver and that the item is not queued.
    Io().WorkItems()[item] = {DeviceObject->DriverObject, false};
    return item;
}

VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    sim::Point("IoFreeWorkItem");
    sim::CheckIrql("IoFreeWorkItem", DISPATCH_LEVEL);
    Kernel& kernel = Kernel::Current();
    auto& items = Io().WorkItems();
    auto it = items.find(IoWorkItem);
    if (it == items.end()) kernel.Fail(sim::rule::kDoubleFree, "IoFreeWorkItem of an address that is not a work item");
    // Freeing an unknown item or a queued one is reported.
    if (it->second.queued) kernel.Fail(sim::rule::kFreedQueuedWorkItem, "IoFreeWorkItem of a queued work item");
    items.erase(it);
    std::free(IoWorkItem);
}

VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                           PVOID Context) {
    sim::Point("IoQueueWorkItem");
    sim::CheckIrql("IoQueueWorkItem", DISPATCH_LEVEL);
    auto& items = Io().WorkItems();
    auto it = items.find(IoWorkItem);
    if (it == items.end()) Kernel::Current().Fail(sim::rule::kObjectMisuse, "IoQueueWorkItem of a freed work item");
    // An item can be queued once at a time; queuing it again before its routine runs is reported.
    if (it->second.queued) Kernel::Current().Fail(sim::rule::kObjectMisuse, "IoQueueWorkItem of a queued work item");
    it->second.queued = true;
    IoWorkItem->queued = true;
    IoWorkItem->queueType = QueueType;
    // A queued work item keeps its device object until its routine has run.
    PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
    // This reference keeps the device in memory even if it is deleted before the routine runs.
    device->ReferenceCount++;
    Io().QueueWork([IoWorkItem, WorkerRoutine, Context, device] {
        auto& items = Io().WorkItems();
        auto it = items.find(IoWorkItem);
        // Queued is cleared before the routine runs, so the routine may free or requeue its own
        // item.
        if (it != items.end()) it->second.queued = false;
        IoWorkItem->queued = false;
        WorkerRoutine(device, Context);
        device->ReferenceCount--;
        // Dropping the reference can free a device deleted while the item waited.
        Io().Dereferenced(device);
    });
}

}  // extern "C"
