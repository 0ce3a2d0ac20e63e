// The Plug and Play manager and the power manager, as far as the simulated
// machine drives them: building a device stack above a physical device,
// sending it Plug and Play and power requests, and waiting for the answers.
// Call from a simulated thread at PASSIVE_LEVEL (the PnP manager's requests
// arrive there in the caller's thread).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/kernel.h"

namespace sim {

// Runs the driver's AddDevice routine for the physical device, which puts
// the driver's device on top of the stack. STATUS_INVALID_DEVICE_REQUEST for
// a driver without one.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice);

// Sends a Plug and Play request with the given minor code to the top of the
// physical device's stack (initial status STATUS_NOT_SUPPORTED, as the PnP
// manager sends them) and waits for its completion. Returns its final status;
// *information gets its Information field. IRP_MN_QUERY_CAPABILITIES carries
// `capabilities` (one the manager prepares when null: Size and Version set,
// Address and UINumber unknown).
NTSTATUS SendPnpRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, ULONG_PTR* information = nullptr,
                        DEVICE_CAPABILITIES* capabilities = nullptr);

inline NTSTATUS StartDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_START_DEVICE);
}
inline NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_SURPRISE_REMOVAL);
}
// After a removal the drivers above the physical device have left its stack.
inline NTSTATUS RemoveDevice(PDEVICE_OBJECT physicalDevice) {
    return SendPnpRequest(physicalDevice, IRP_MN_REMOVE_DEVICE);
}

// Sends a power request (IRP_MN_SET_POWER or IRP_MN_QUERY_POWER) to the top
// of the stack with PoCallDriver and waits for it. Every driver it reaches
// owes it one PoStartNextPowerIrp; the verifier checks.
NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, POWER_STATE_TYPE type,
                          POWER_STATE state);

inline NTSTATUS SetDevicePower(PDEVICE_OBJECT physicalDevice, DEVICE_POWER_STATE state) {
    POWER_STATE s;
    s.DeviceState = state;
    return SendPowerRequest(physicalDevice, IRP_MN_SET_POWER, DevicePowerState, s);
}
inline NTSTATUS SetSystemPower(PDEVICE_OBJECT physicalDevice, SYSTEM_POWER_STATE state) {
    POWER_STATE s;
    s.SystemState = state;
    return SendPowerRequest(physicalDevice, IRP_MN_SET_POWER, SystemPowerState, s);
}

// How often IoInvalidateDeviceState was called for the physical device: the
// Plug and Play manager then queries the device's state.
size_t DeviceStateInvalidations(PDEVICE_OBJECT physicalDevice);

// A device's power state as a driver recorded it with PoSetPowerState.
struct PowerStateChange {
    POWER_STATE_TYPE type;
    POWER_STATE state;
    Ticks time;
};
// Every PoSetPowerState for the device object, oldest first.
std::vector<PowerStateChange> PowerStateChanges(PDEVICE_OBJECT device);

// The platform's name of a Plug and Play minor function ("IRP_MN_START_DEVICE").
std::string PnpMinorName(UCHAR minorFunction);

// Where a device stands, as the Plug and Play manager keeps it.
enum class DeviceNodeState {
    // AddDevice has run for the function driver and the filters above it.
    Added,
    // IRP_MN_START_DEVICE succeeded.
    Started,
    // Stopped for a rebalance; started again right after.
    Stopped,
    // IRP_MN_REMOVE_DEVICE has been sent: the drivers have left the stack.
    Removed,
    // AddDevice or the start failed; the stack was torn down.
    Failed,
};

// What the Plug and Play and power managers did, in order, for tools and
// tests to show.
struct PnpEvent {
    enum class Kind {
        // A Plug and Play request sent to a device's stack, with its final
        // status.
        Request,
        // A power request: system or device set power (and the system's
        // query), with its final status.
        Power,
        // The device's removal is complete.
        Removed,
        // A driver was loaded (its entry routine's status) or unloaded.
        DriverLoaded,
        DriverUnloaded,
        // The function driver's or a filter's AddDevice failed.
        AddDeviceFailed,
    };
    Kind kind = Kind::Request;
    Ticks time = 0;
    PDEVICE_OBJECT physicalDevice = nullptr;
    std::wstring service;
    UCHAR minorFunction = 0;
    POWER_STATE_TYPE powerType = DevicePowerState;
    POWER_STATE powerState{};
    NTSTATUS status = STATUS_SUCCESS;
};

class DriverImage;

// The Plug and Play manager and the power manager of the simulated machine,
// on a system thread of their own ("pnp manager"), as Windows 2000 drives
// device stacks: drivers are loaded on demand from their installed services
// and unloaded when their last device is gone; a reported device gets its
// function driver's and its filters' AddDevice, the start, the capabilities
// and state queries; a device its bus reports missing, or whose state query
// says removed, gets surprise removal and removal; system sleep and resume
// become device power requests. One operation at a time, so a device never
// sees two Plug and Play requests at once. The operations a caller asks for
// run on the manager's thread while the caller (a simulated thread at
// PASSIVE_LEVEL) waits; bus drivers' and the kernel's reports are queued.
class PnpManager {
  public:
    explicit PnpManager(Kernel& kernel);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // ---- installed drivers, by service name; the service key is
    // Registry::ServiceKeyPath(service)
    void InstallDriver(const std::wstring& service, PDRIVER_INITIALIZE entry);
    // A driver image for the simulated platform (see sim/driver_image.h).
    void InstallDriverImage(const std::wstring& service, const std::string& path);
    // The driver object of a loaded service; null when it is not loaded.
    PDRIVER_OBJECT LoadedDriver(const std::wstring& service) const;

    // ---- devices
    // A model's own AddDevice for the physical device (the mouse class
    // driver's, say).
    using FilterAddDevice = std::function<NTSTATUS(PDEVICE_OBJECT physicalDevice)>;
    // One driver of a device's stack above the physical device: an installed
    // service, which the manager loads and whose AddDevice it calls, or a
    // model that attaches itself.
    struct StackLayer {
        std::wstring service;
        FilterAddDevice model;
        static StackLayer Driver(std::wstring service) { return {std::move(service), nullptr}; }
        static StackLayer Model(FilterAddDevice model) { return {std::wstring(), std::move(model)}; }
    };
    // A bus driver reports a new device: each layer, bottom up, is added
    // (a service's driver loaded first if it is not), and the stack is
    // started and queried. Returns where the device stands.
    DeviceNodeState ReportDevice(PDEVICE_OBJECT physicalDevice, std::vector<StackLayer> layers);
    // The same for a function driver `service` with models above it.
    DeviceNodeState ReportDevice(PDEVICE_OBJECT physicalDevice, const std::wstring& service,
                                 std::vector<FilterAddDevice> upperFilters = {});
    // Stop and start again, as a resource rebalance does: query stop, stop,
    // start (or cancel stop when the query fails). Returns the start's
    // status, or the query's failure.
    NTSTATUS Rebalance(PDEVICE_OBJECT physicalDevice);
    // The two halves of a rebalance, for a device left stopped a while:
    // Stop sends query stop and stop (cancel stop when the query fails) and
    // returns the query's status; Start starts the stopped device again (one
    // that cannot start is torn down) and returns the start's status. Either
    // returns STATUS_INVALID_DEVICE_STATE, sending nothing, for a device not
    // started or not stopped, and STATUS_NO_SUCH_DEVICE for one it does not
    // know.
    NTSTATUS Stop(PDEVICE_OBJECT physicalDevice);
    NTSTATUS Start(PDEVICE_OBJECT physicalDevice);
    // The orderly removal a user asks for: query remove, then removal (or
    // cancel remove when the query fails). Returns the query's status.
    NTSTATUS RemoveDevice(PDEVICE_OBJECT physicalDevice);
    // Surprise removal, then removal.
    void SurpriseRemoveDevice(PDEVICE_OBJECT physicalDevice);
    DeviceNodeState State(PDEVICE_OBJECT physicalDevice) const;
    // Devices the manager knows, in the order they were reported.
    std::vector<PDEVICE_OBJECT> Devices() const;

    // ---- reports from bus drivers and the kernel (any IRQL up to DISPATCH)
    // The bus no longer has the device (the serial enumerator after
    // IOCTL_INTERNAL_SERENUM_REMOVE_SELF): surprise removal and removal.
    void DeviceMissing(PDEVICE_OBJECT physicalDevice);
    // IoInvalidateDeviceState: the device's state is queried again.
    void DeviceStateInvalidated(PDEVICE_OBJECT physicalDevice);

    // ---- system power
    // Standby: the system's query and set power, then each started device
    // to D3.
    void Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    // Back to the working state: each device the sleep powered down to D0.
    void Resume();

    // Waits until the manager has nothing left to do.
    void WaitIdle();
    // Called on the manager's thread with every event as it happens.
    void Observe(std::function<void(const PnpEvent&)> observer);
    const std::vector<PnpEvent>& Events() const { return events_; }

  private:
    struct Service;
    struct Node;

    // Runs `operation` on the manager's thread; `wait` blocks the caller
    // until it has run.
    void Post(std::function<void()> operation, bool wait);
    void Run();
    Node* FindNode(PDEVICE_OBJECT physicalDevice) const;
    PDRIVER_OBJECT Load(Service& service);
    void DeviceGone(Node& node);
    void UnloadIfUnused(Service& service);
    Service& ServiceNamed(const std::wstring& name);
    static std::wstring ServiceName(const Node& node);
    NTSTATUS Request(Node& node, UCHAR minorFunction, ULONG_PTR* information = nullptr);
    NTSTATUS Power(Node& node, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state);
    void Tear(Node& node, bool surprise);
    NTSTATUS StopNode(Node& node);
    NTSTATUS StartStoppedNode(Node& node);
    void Record(PnpEvent event);

    Kernel& kernel_;
    std::map<std::wstring, std::unique_ptr<Service>> services_;
    std::vector<std::unique_ptr<Node>> nodes_;
    std::deque<std::function<void()>> queue_;
    bool started_ = false;
    bool busy_ = false;
    DISPATCHER_HEADER work_{};
    std::vector<PnpEvent> events_;
    std::vector<std::function<void(const PnpEvent&)>> observers_;
    std::vector<Node*> sleeping_;
};

}  // namespace sim
