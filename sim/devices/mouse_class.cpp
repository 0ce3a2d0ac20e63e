/*
 * Models the mouse class driver at the top of the mouse stack. The constructor makes its driver
 * object and device, AttachTo puts that device on a stack, and Dispatch forwards every request it
 * gets to the device below. SendDown builds a request of its own, sends it down and waits if it
 * pends; Connect, SendInternal, QueryAttributes, Open, Close and Flush are all built on it. The
 * lower driver delivers input through ServiceCallback, which it reaches via Connection; each
 * record is kept with its IRQL, thread and time. Until AttachTo succeeds, and after a removal,
 * lower_ is null and requests fail.
 */
#include "mouse_class.h"

namespace sim {

namespace {

// Lets the static Dispatch and ServiceCallback get back to the model from nothing but a device
// object.
struct ClassExtension {
    MouseClassModel* model;
};

}  // namespace

MouseClassModel::MouseClassModel() : kernel_(Kernel::Current()) {
    // The class driver's device object stands ready before the stack is
    // built; its AddDevice (AttachTo) is what may fail.
    FaultExemption platformObject;
    driver_ = kernel_.CreateDriverObject(L"\\Driver\\Mouclass");
    // Every major function goes to Dispatch, which forwards power requests and everything else to
    // the lower device.
    for (auto& slot : driver_->MajorFunction) slot = Dispatch;
    IoCreateDevice(driver_, sizeof(ClassExtension), nullptr, FILE_DEVICE_MOUSE, 0, FALSE, &device_);
    static_cast<ClassExtension*>(device_->DeviceExtension)->model = this;
    // Power requests reach the class driver at PASSIVE_LEVEL, as they must
    // reach the pageable drivers below it.
    device_->Flags |= DO_POWER_PAGABLE;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

MouseClassModel::~MouseClassModel() {
    // Dispatch nulls both pointers after a removal, so neither is detached or deleted twice.
    if (lower_ != nullptr) IoDetachDevice(lower_);
    if (device_ != nullptr) IoDeleteDevice(device_);
    kernel_.UnloadDriver(driver_);
}

CONNECT_DATA MouseClassModel::Connection() const {
    CONNECT_DATA data;
    data.ClassDeviceObject = device_;
    data.ClassService = reinterpret_cast<PVOID>(&MouseClassModel::ServiceCallback);
    return data;
}

NTSTATUS NTAPI MouseClassModel::Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    MouseClassModel* model = static_cast<ClassExtension*>(DeviceObject->DeviceExtension)->model;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDEVICE_OBJECT lower = model->lower_;
    // There is nothing to forward to before AttachTo, after a failed attach, or after a removal.
    if (lower == nullptr) {
        Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        Irp->IoStatus.Information = 0;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (stack->MajorFunction == IRP_MJ_POWER) {
        // PoStartNextPowerIrp is called before the stack location is skipped, and the IRP goes on
        // by PoCallDriver, as power requests require.
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        return PoCallDriver(lower, Irp);
    }
    // This is read before the IRP goes down, because the lower driver may complete it and the
    // stack location must not be touched afterwards.
    bool removal = stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    IoSkipCurrentIrpStackLocation(Irp);
    NTSTATUS status = IoCallDriver(lower, Irp);
    if (removal) {
        // As the class driver does: after passing the removal down it leaves
        // the stack and deletes its device.
        IoDetachDevice(lower);
        model->lower_ = nullptr;
        IoDeleteDevice(model->device_);
        model->device_ = nullptr;
    }
    return status;
}

NTSTATUS MouseClassModel::AttachTo(PDEVICE_OBJECT physicalDevice) {
    // The result is the device that was on top of the stack, which may sit above physicalDevice. A
    // null result leaves lower_ null, so later requests fail.
    lower_ = IoAttachDeviceToDeviceStack(device_, physicalDevice);
    return lower_ != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

NTSTATUS MouseClassModel::SendDown(UCHAR major, ULONG code, PVOID buffer, ULONG length, PVOID output,
                                   ULONG outputLength, ULONG_PTR* information) {
    if (lower_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Only internal device controls carry buffers; create, close and flush go down as synchronous
    // FSD requests with none. Both kinds signal event and fill iosb on completion.
    PIRP irp = major == IRP_MJ_INTERNAL_DEVICE_CONTROL
                   ? IoBuildDeviceIoControlRequest(code, lower_, buffer, length, output, outputLength, TRUE, &event,
                                                   &iosb)
                   : IoBuildSynchronousFsdRequest(major, lower_, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The returned status is the request's, unless it pended.
    NTSTATUS status = IoCallDriver(lower_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (information != nullptr) *information = iosb.Information;
    return status;
}

NTSTATUS MouseClassModel::Connect(ULONG inputLength) {
    CONNECT_DATA data = Connection();
    // The caller sets inputLength, so the lower driver can be sent a CONNECT_DATA with a length
    // other than its size.
    return SendDown(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_MOUSE_CONNECT, &data, inputLength);
}

NTSTATUS MouseClassModel::SendInternal(ULONG ioControlCode) {
    return SendDown(IRP_MJ_INTERNAL_DEVICE_CONTROL, ioControlCode, nullptr, 0);
}

NTSTATUS MouseClassModel::QueryAttributes(MOUSE_ATTRIBUTES* attributes, ULONG outputLength,
                                          ULONG_PTR* information) {
    return SendDown(IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_MOUSE_QUERY_ATTRIBUTES, nullptr, 0, attributes,
                    outputLength, information);
}

NTSTATUS MouseClassModel::Open() { return SendDown(IRP_MJ_CREATE, 0, nullptr, 0); }

NTSTATUS MouseClassModel::Close() {
    // A handle's close does not fail for want of a request: the I/O manager
    // does not let a close go unsent.
    FaultExemption reserved;
    return SendDown(IRP_MJ_CLOSE, 0, nullptr, 0);
}

NTSTATUS MouseClassModel::Flush() { return SendDown(IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0); }

VOID NTAPI MouseClassModel::ServiceCallback(PDEVICE_OBJECT DeviceObject, PMOUSE_INPUT_DATA InputDataStart,
                                            PMOUSE_INPUT_DATA InputDataEnd, PULONG InputDataConsumed) {
    MouseClassModel* model = static_cast<ClassExtension*>(DeviceObject->DeviceExtension)->model;
    Kernel& kernel = model->kernel_;
    KIRQL irql = KeGetCurrentIrql();
    // The service must run at DISPATCH_LEVEL. Any other IRQL is reported through kernel.Fail, and
    // the records are still taken.
    if (irql != DISPATCH_LEVEL) {
        kernel.Fail(rule::kIrqlNotLess, "the mouse class service was called at IRQL " + std::to_string(irql) +
                                            " instead of DISPATCH_LEVEL");
    }
    ULONG consumed = 0;
    // Every record from start up to end is taken, so consumed is InputDataEnd minus
    // InputDataStart; for example, two records in give 2.
    for (PMOUSE_INPUT_DATA record = InputDataStart; record < InputDataEnd; ++record) {
        DeliveredRecord delivered{*record, irql, kernel.CurrentThreadName(), kernel.Now()};
        model->records_.push_back(delivered);
        // The observer gets the stored copy, which also carries the IRQL, thread and time.
        if (model->observer_) model->observer_(model->records_.back());
        ++consumed;
    }
    *InputDataConsumed = consumed;
}

}  // namespace sim
