// A serial mouse function driver with one fault, built as a driver image so
// that `mousesim run --driver com1=PATH` loads it in place of the package's
// driver: the tool must report what the verifier finds. It passes every
// request down (the mouse is never read); LEAK_POOL leaves a pool block
// behind at every AddDevice, COMPLETE_START_TWICE completes the start twice.
#include "platform/kernel.h"

namespace {

struct Extension {
    PDEVICE_OBJECT Lower;
};

PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension)->Lower; }

NTSTATUS NTAPI PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(LowerOf(device), irp);
}

NTSTATUS NTAPI PassPowerDown(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(LowerOf(device), irp);
}

NTSTATUS NTAPI Pnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        PDEVICE_OBJECT lower = LowerOf(device);
        NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
#if defined(COMPLETE_START_TWICE)
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
#endif
    return PassDown(device, irp);
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_SERIAL_MOUSE_PORT, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    static_cast<Extension*>(device->DeviceExtension)->Lower = IoAttachDeviceToDeviceStack(device, physicalDevice);
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
#if defined(LEAK_POOL)
    ExAllocatePoolWithTag(NonPagedPool, 64, MAKE_POOL_TAG('L', 'e', 'a', 'k'));
#endif
    return STATUS_SUCCESS;
}

VOID NTAPI Unload(PDRIVER_OBJECT) {}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = PassDown;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = PassPowerDown;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
