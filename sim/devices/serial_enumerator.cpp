#include "serial_enumerator.h"

#include "sim/pnp.h"

namespace sim {

namespace {

struct EnumeratorExtension {
    SerialEnumeratorModel* model;
};

}  // namespace

SerialEnumeratorModel::SerialEnumeratorModel(SerialPortModel& port) : kernel_(Kernel::Current()), port_(port) {
    // The enumerator's device for a mouse it found: the bus, not the
    // drivers above it, decides whether there is one.
    FaultExemption platformObject;
    driver_ = kernel_.CreateDriverObject(L"\\Driver\\Serenum");
    for (auto& slot : driver_->MajorFunction) slot = Dispatch;
    IoCreateDevice(driver_, sizeof(EnumeratorExtension), nullptr, FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN,
                   FALSE, &pdo_);
    static_cast<EnumeratorExtension*>(pdo_->DeviceExtension)->model = this;
    // Requests pass on to the port's stack, so they carry its locations too.
    pdo_->StackSize = static_cast<CCHAR>(port_.Device()->StackSize + 1);
    // The port's buffering method holds for the requests that pass through:
    // the I/O manager builds them by the flags of the device they are sent to.
    pdo_->Flags |= DO_POWER_PAGABLE | (port_.Device()->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO));
    pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
}

SerialEnumeratorModel::~SerialEnumeratorModel() {
    IoDeleteDevice(pdo_);
    kernel_.UnloadDriver(driver_);
}

NTSTATUS SerialEnumeratorModel::Complete(PIRP irp, size_t record, NTSTATUS status) {
    irp->IoStatus.Status = status;
    busRequests_[record].status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The bus driver ends every Plug and Play request: those it serves succeed,
// the others keep the status they came with.
NTSTATUS SerialEnumeratorModel::Pnp(PIRP irp, PIO_STACK_LOCATION stack, size_t record) {
    auto failure = pnpFailures_.find(stack->MinorFunction);
    if (failure != pnpFailures_.end()) return Complete(irp, record, failure->second);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_REMOVE_DEVICE:
            return Complete(irp, record, STATUS_SUCCESS);
        case IRP_MN_QUERY_CAPABILITIES: {
            // A serial mouse: removable, powered only in D0 and D3, no wake.
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = TRUE;
            caps->DeviceD1 = FALSE;
            caps->DeviceD2 = FALSE;
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s) caps->DeviceState[s] = PowerDeviceD3;
            caps->SystemWake = PowerSystemUnspecified;
            caps->DeviceWake = PowerDeviceUnspecified;
            return Complete(irp, record, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            if (deviceState_) {
                irp->IoStatus.Information |= *deviceState_;
                return Complete(irp, record, STATUS_SUCCESS);
            }
            return Complete(irp, record, irp->IoStatus.Status);
        default:
            return Complete(irp, record, irp->IoStatus.Status);
    }
}

NTSTATUS SerialEnumeratorModel::Power(PIRP irp, PIO_STACK_LOCATION stack, size_t record) {
    busRequests_[record].powerType = stack->Parameters.Power.Type;
    busRequests_[record].powerState = stack->Parameters.Power.State;
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        auto failure = powerFailures_.find(stack->Parameters.Power.State.DeviceState);
        if (failure != powerFailures_.end()) return Complete(irp, record, failure->second);
    }
    return Complete(irp, record, STATUS_SUCCESS);
}

NTSTATUS NTAPI SerialEnumeratorModel::Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    SerialEnumeratorModel* model = static_cast<EnumeratorExtension*>(DeviceObject->DeviceExtension)->model;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    switch (stack->MajorFunction) {
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_SERENUM_REMOVE_SELF) {
                model->removeSelf_.push_back(model->kernel_.Now());
                // The enumerator drops the device from its bus: the Plug and
                // Play manager finds it missing and removes it.
                model->kernel_.pnp().DeviceMissing(model->pdo_);
                Irp->IoStatus.Information = 0;
                Irp->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(Irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            }
            break;
        case IRP_MJ_PNP:
        case IRP_MJ_POWER: {
            BusRequestRecord record;
            record.majorFunction = stack->MajorFunction;
            record.minorFunction = stack->MinorFunction;
            record.statusOnArrival = Irp->IoStatus.Status;
            record.time = model->kernel_.Now();
            model->busRequests_.push_back(record);
            size_t index = model->busRequests_.size() - 1;
            return stack->MajorFunction == IRP_MJ_PNP ? model->Pnp(Irp, stack, index)
                                                      : model->Power(Irp, stack, index);
        }
        default:
            break;
    }
    // Everything else is the port's: it goes on to the port's stack.
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(model->port_.Device(), Irp);
}

}  // namespace sim
