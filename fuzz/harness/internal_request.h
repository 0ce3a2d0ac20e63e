// An internal device control request as a client driver sends one: at
// PASSIVE_LEVEL built by the I/O manager, or at DISPATCH_LEVEL allocated by
// the client itself, which lays out the buffers for the code's transfer
// method, takes the request back in its completion routine and frees it.
// Either way the buffers are the caller's, at exactly their stated lengths,
// so a driver reading or writing past one is caught by AddressSanitizer.
#pragma once

#include <cstring>
#include <vector>

#include "sim/kernel.h"

struct InternalReply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

namespace internal_request_detail {

inline NTSTATUS NTAPI TakeBack(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace internal_request_detail

// Sends `code` to `target` and waits for it; call at PASSIVE_LEVEL from a
// simulated thread. METHOD_NEITHER codes pass `input` as Type3InputBuffer
// and `output` as UserBuffer; the others go through a system buffer whose
// first Information bytes come back into `output` when the request did not
// fail. Either buffer may be null.
inline InternalReply SendInternalRequest(PDEVICE_OBJECT target, ULONG code, void* input, ULONG inputLength,
                                         void* output, ULONG outputLength, bool atDispatch) {
    InternalReply reply;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    if (!atDispatch) {
        IO_STATUS_BLOCK iosb{};
        PIRP irp =
            IoBuildDeviceIoControlRequest(code, target, input, inputLength, output, outputLength, TRUE, &event, &iosb);
        if (irp == nullptr) return reply;
        NTSTATUS status = IoCallDriver(target, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        reply.status = status;
        reply.information = iosb.Information;
        return reply;
    }

    bool neither = METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER;
    std::vector<UCHAR> system;
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (irp == nullptr) return reply;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    if (neither) {
        next->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
    } else {
        system.assign(inputLength > outputLength ? inputLength : outputLength, 0);
        if (input != nullptr && inputLength != 0) std::memcpy(system.data(), input, inputLength);
        irp->AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoSetCompletionRoutine(irp, internal_request_detail::TakeBack, &event, TRUE, TRUE, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCallDriver(target, irp);
    KeLowerIrql(old);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    reply.status = irp->IoStatus.Status;
    reply.information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    if (!neither && !NT_ERROR(reply.status) && output != nullptr) {
        ULONG_PTR copy = reply.information < outputLength ? reply.information : outputLength;
        if (copy != 0) std::memcpy(output, system.data(), copy);
    }
    return reply;
}
