// A model of the serial enumerator's side of a serial mouse: the mouse's
// physical device object, which the enumerator creates for a mouse found on
// a COM port. The mouse driver's requests to the port pass through it to the
// port's stack; Plug and Play and power requests it completes as the bus
// driver; IOCTL_INTERNAL_SERENUM_REMOVE_SELF it handles itself by reporting
// the device gone to the Plug and Play manager, which then removes it.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sim/devices/serial_port.h"

namespace sim {

// A Plug and Play or power request as it reached the physical device.
struct BusRequestRecord {
    UCHAR majorFunction = 0;
    UCHAR minorFunction = 0;
    // IoStatus.Status when the request arrived, and the one it left with.
    NTSTATUS statusOnArrival = STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    POWER_STATE_TYPE powerType = DevicePowerState;
    POWER_STATE powerState{};
    Ticks time = 0;
};

class SerialEnumeratorModel {
  public:
    explicit SerialEnumeratorModel(SerialPortModel& port);
    ~SerialEnumeratorModel();
    SerialEnumeratorModel(const SerialEnumeratorModel&) = delete;
    SerialEnumeratorModel& operator=(const SerialEnumeratorModel&) = delete;

    // The mouse's physical device object: the bottom of the mouse's stack.
    PDEVICE_OBJECT PhysicalDevice() const { return pdo_; }

    // Times (virtual) at which a driver asked for the device's removal.
    const std::vector<Ticks>& RemoveSelfRequests() const { return removeSelf_; }
    // The device has reported itself gone: Plug and Play will see it missing.
    bool ReportedMissing() const { return !removeSelf_.empty(); }
    // Plug and Play and power requests the physical device completed.
    const std::vector<BusRequestRecord>& BusRequests() const { return busRequests_; }

    // How the bus driver answers. By default it serves start, stop, the
    // queries of stop and removal and their cancels, surprise removal,
    // removal and the capabilities (filled as for a serial mouse) with
    // STATUS_SUCCESS, leaves IRP_MN_QUERY_PNP_DEVICE_STATE and every other
    // minor function as it came, and succeeds every power request.
    // Fails the Plug and Play request with `status` from now on.
    void FailPnp(UCHAR minorFunction, NTSTATUS status) { pnpFailures_[minorFunction] = status; }
    // Answers IRP_MN_QUERY_PNP_DEVICE_STATE with STATUS_SUCCESS and `state`
    // in Information, or (nullopt) leaves it as it came.
    void AnswerDeviceState(std::optional<ULONG> state) { deviceState_ = state; }
    // Fails device set-power requests to `state` with `status` from now on.
    void FailDevicePower(DEVICE_POWER_STATE state, NTSTATUS status) { powerFailures_[state] = status; }

  private:
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
    // Completes the request whose record is busRequests_[record].
    NTSTATUS Complete(PIRP irp, size_t record, NTSTATUS status);
    NTSTATUS Pnp(PIRP irp, PIO_STACK_LOCATION stack, size_t record);
    NTSTATUS Power(PIRP irp, PIO_STACK_LOCATION stack, size_t record);

    Kernel& kernel_;
    SerialPortModel& port_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::vector<Ticks> removeSelf_;
    std::vector<BusRequestRecord> busRequests_;
    std::map<UCHAR, NTSTATUS> pnpFailures_;
    std::optional<ULONG> deviceState_;
    std::map<DEVICE_POWER_STATE, NTSTATUS> powerFailures_;
};

}  // namespace sim
