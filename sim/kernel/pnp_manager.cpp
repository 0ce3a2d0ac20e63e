// The Plug and Play manager's and the power manager's requests to device
// stacks, and the managers themselves: the devices they know, the drivers
// they load and unload, and the thread they act on.
#include "sim/pnp.h"

#include <algorithm>
#include <vector>

#include "kernel_internal.h"
#include "sim/driver_image.h"
#include "sim/registry.h"

namespace sim {

namespace {

// Follows AttachedDevice links up from the physical device and returns the last one, the device
// every request to this stack enters first.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT physicalDevice) {
    PDEVICE_OBJECT top = physicalDevice;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    return top;
}

// Builds a request owned by the I/O manager for the top of the stack; its
// completion signals `event` and fills `status`.
PIRP BuildStackRequest(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, PKEVENT event, PIO_STATUS_BLOCK status) {
    // The request belongs to the I/O manager, so its final completion is what fills `status` and
    // signals `event`, which is why callers get both pointers and no completion routine.
    Kernel& kernel = Kernel::Current();
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        kernel.Fail(rule::kIrqlNotLess, "a Plug and Play or power request sent above PASSIVE_LEVEL");
    }
    // Sized by the top device's StackSize so each layer down to the physical device gets a
    // location. Passing true marks the IRP as built by the I/O manager, so the I/O manager, not a
    // driver, frees it.
    PIRP irp = kernel.io().AllocateIrp(top->StackSize, true);
    // The parameters go in the next location because IoCallDriver moves that one to current before
    // the top dispatch routine reads it.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    // Preset so a request no driver handles travels down and back with STATUS_NOT_SUPPORTED, the
    // status the unhandled-minor rule expects it to keep.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Initialized unsignalled here; Finish waits on it only if the dispatch routine returned
    // STATUS_PENDING.
    KeInitializeEvent(event, NotificationEvent, FALSE);
    irp->UserEvent = event;
    irp->UserIosb = status;
    return irp;
}

// The managers use the value the dispatch routine returned, as Windows does;
// only for STATUS_PENDING do they wait and read the status block.
NTSTATUS Finish(NTSTATUS result, PKEVENT event, const IO_STATUS_BLOCK& status, ULONG_PTR* information) {
    // For any other result the status block is not read for the status, so a driver that returns
    // one value but completes with another is judged by the returned value.
    if (result == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        result = status.Status;
    }
    // Information is read in every case; with no wait it holds whatever completion has written so
    // far.
    if (information != nullptr) *information = status.Information;
    return result;
}

// Minor codes past the last one Windows 2000 defines: no driver handles them.
constexpr UCHAR kLastKnownPnpMinor = 0x18;

}  // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT physicalDevice) {
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    // No AddDevice routine reads as a failed add, so the caller records AddDeviceFailed and tears
    // down what was added below.
    if (addDevice == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = addDevice(driver, physicalDevice);
    if (NT_SUCCESS(status)) {
        // Requests may arrive as soon as AddDevice returns: the device it
        // created must be ready for them.
        for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
            if (device->Flags & DO_DEVICE_INITIALIZING) {
                Kernel::Current().Fail(rule::kDeviceStillInitializing,
                                       DriverOfDevice(device) +
                                           "'s AddDevice returned with its device still DO_DEVICE_INITIALIZING");
            }
        }
    }
    return status;
}

NTSTATUS SendPnpRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, ULONG_PTR* information,
                        DEVICE_CAPABILITIES* capabilities) {
    Kernel& kernel = Kernel::Current();
    // Taken before the request is sent; the removal checks below use the chain as it stood then.
    PDEVICE_OBJECT top = TopOfStack(physicalDevice);
    std::vector<PDEVICE_OBJECT> above;
    // The layers above the physical device are collected before IRP_MN_REMOVE_DEVICE, because once
    // the removal is done they must all be detached, and the chain no longer reaches them.
    for (PDEVICE_OBJECT d = physicalDevice->AttachedDevice; d != nullptr; d = d->AttachedDevice) above.push_back(d);
    KEVENT event;
    IO_STATUS_BLOCK status{};
    PIRP irp = BuildStackRequest(top, IRP_MJ_PNP, minorFunction, &event, &status);
    DEVICE_CAPABILITIES prepared{};
    if (minorFunction == IRP_MN_QUERY_CAPABILITIES) {
        // As the PnP manager prepares the structure: its size and version,
        // address and UI number not known yet.
        if (capabilities == nullptr) {
            // Used only when the caller passed no structure of its own; a caller's structure goes
            // down unchanged.
            capabilities = &prepared;
            prepared.Size = sizeof(DEVICE_CAPABILITIES);
            prepared.Version = 1;
            prepared.Address = 0xFFFFFFFF;
            prepared.UINumber = 0xFFFFFFFF;
        }
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities = capabilities;
    }
    // The record is known to exist because the IRP was allocated just above.
    IrpRecord& record = *kernel.io().Find(irp);
    // Minor codes above kLastKnownPnpMinor are flagged; for example 0x19 sets unhandledPnp, 0x17
    // does not.
    record.unhandledPnp = minorFunction > kLastKnownPnpMinor;
    record.pnpRemove = minorFunction == IRP_MN_REMOVE_DEVICE;
    // Every PnP request names its physical device, so the verifier can tell whether the request
    // reached the bottom of the stack.
    record.pnpBottom = physicalDevice;
    NTSTATUS result = IoCallDriver(top, irp);
    result = Finish(result, &event, status, information);
    if (minorFunction == IRP_MN_REMOVE_DEVICE) {
        // Every driver above the bus driver has detached and deleted its
        // device once the removal is done.
        for (PDEVICE_OBJECT d : above) {
            // A layer whose device object is still among the live devices failed to delete it
            // during the removal.
            if (kernel.io().DeviceAlive(d)) {
                kernel.Fail(rule::kPnpDeviceNotDeletedAfterRemove,
                            DriverOfDevice(d) + " did not delete its device after IRP_MN_REMOVE_DEVICE");
            }
        }
        if (physicalDevice->AttachedDevice != nullptr) {
            kernel.Fail(rule::kPnpDeviceNotDeletedAfterRemove,
                        "a device is still attached to the physical device after IRP_MN_REMOVE_DEVICE");
        }
    }
    return result;
}

NTSTATUS SendPowerRequest(PDEVICE_OBJECT physicalDevice, UCHAR minorFunction, POWER_STATE_TYPE type,
                          POWER_STATE state) {
    Kernel& kernel = Kernel::Current();
    PDEVICE_OBJECT top = TopOfStack(physicalDevice);
    // One power request at a time per device.
    kernel.io().WaitPowerIdle(top);
    // Recomputed after the wait, since other threads ran meanwhile and a device may have attached
    // or detached, changing which device is on top.
    top = TopOfStack(physicalDevice);
    KEVENT event;
    IO_STATUS_BLOCK status{};
    PIRP irp = BuildStackRequest(top, IRP_MJ_POWER, minorFunction, &event, &status);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State = state;
    next->Parameters.Power.ShutdownType = PowerActionNone;
    // Recorded as the device's active power request before it is sent, so a later SendPowerRequest
    // for the same device waits for it.
    kernel.io().PowerIrpSent(top, irp);
    // PoCallDriver delivers it at DISPATCH_LEVEL to a device without
    // DO_POWER_PAGABLE.
    NTSTATUS result = PoCallDriver(top, irp);
    // No information pointer: power requests return only their status.
    return Finish(result, &event, status, nullptr);
}

// Counts every invalidation recorded for this physical device; for example, a recorded list of [A,
// B, A] gives 2 for A and 0 for a device never invalidated.
size_t DeviceStateInvalidations(PDEVICE_OBJECT physicalDevice) {
    size_t count = 0;
    for (PDEVICE_OBJECT pdo : Kernel::Current().io().invalidatedDeviceStates) count += pdo == physicalDevice;
    return count;
}

// Filters the global call log to one device, keeping call order and each call's time.
std::vector<PowerStateChange> PowerStateChanges(PDEVICE_OBJECT device) {
    std::vector<PowerStateChange> changes;
    for (const auto& call : Kernel::Current().io().powerStateCalls) {
        if (call.device == device) changes.push_back({call.type, call.state, call.time});
    }
    return changes;
}

// Indexes the table by minor code; index 0x0E has no name, so minor 0x0E, like any code past the
// table such as 0x30, comes out in the hex form, for example "IRP_MN_0x0E".
std::string PnpMinorName(UCHAR minorFunction) {
    static const char* const names[] = {
        "IRP_MN_START_DEVICE",
        "IRP_MN_QUERY_REMOVE_DEVICE",
        "IRP_MN_REMOVE_DEVICE",
        "IRP_MN_CANCEL_REMOVE_DEVICE",
        "IRP_MN_STOP_DEVICE",
        "IRP_MN_QUERY_STOP_DEVICE",
        "IRP_MN_CANCEL_STOP_DEVICE",
        "IRP_MN_QUERY_DEVICE_RELATIONS",
        "IRP_MN_QUERY_INTERFACE",
        "IRP_MN_QUERY_CAPABILITIES",
        "IRP_MN_QUERY_RESOURCES",
        "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
        "IRP_MN_QUERY_DEVICE_TEXT",
        "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
        nullptr,
        "IRP_MN_READ_CONFIG",
        "IRP_MN_WRITE_CONFIG",
        "IRP_MN_EJECT",
        "IRP_MN_SET_LOCK",
        "IRP_MN_QUERY_ID",
        "IRP_MN_QUERY_PNP_DEVICE_STATE",
        "IRP_MN_QUERY_BUS_INFORMATION",
        "IRP_MN_DEVICE_USAGE_NOTIFICATION",
        "IRP_MN_SURPRISE_REMOVAL",
    };
    if (minorFunction < sizeof(names) / sizeof(names[0]) && names[minorFunction] != nullptr) {
        return names[minorFunction];
    }
    char text[32];
    std::snprintf(text, sizeof(text), "IRP_MN_0x%02X", minorFunction);
    return text;
}

// ---------------------------------------------------------------- the managers

struct PnpManager::Service {
    // Key into services_ and the name used for the driver object and its registry service key.
    std::wstring name;
    // Set by InstallDriver; InstallDriverImage clears it, so only one of entry and imagePath is in
    // use at a time.
    PDRIVER_INITIALIZE entry = nullptr;
    std::string imagePath;
    // Held while the driver is loaded and dropped when a load fails or the driver unloads.
    std::unique_ptr<DriverImage> image;
    // Null while the driver is not loaded; Load returns it as is when set.
    PDRIVER_OBJECT driver = nullptr;
    // Devices of this driver that are not removed yet: at 0 it is unloaded.
    int devices = 0;
};

struct PnpManager::Node {
    // Compared by FindNode; a later node may reuse the same address.
    PDEVICE_OBJECT physicalDevice = nullptr;
    // Applied in order by ReportDevice, each one's AddDevice or model running after the one
    // before.
    std::vector<StackLayer> layers;
    // The lowest driver loaded as a service, which events name; null for a
    // stack of models alone.
    Service* service = nullptr;
    // The services whose AddDevice succeeded: each keeps its driver loaded
    // until the device is gone.
    std::vector<Service*> added;
    // Becomes Started after a successful start, Stopped after a stop, and Failed or Removed when
    // torn down.
    DeviceNodeState state = DeviceNodeState::Added;
};

PnpManager::PnpManager(Kernel& kernel) : kernel_(kernel) {
    // The manager thread's wake-up event; Run rechecks the queue after every wake, so a signal
    // with nothing queued only sends it back to wait.
    work_.Type = SIM_OBJECT_EVENT_SYNCHRONIZATION;
}

PnpManager::~PnpManager() = default;

void PnpManager::InstallDriver(const std::wstring& service, PDRIVER_INITIALIZE entry) {
    // Creates the service on first use. A driver already loaded keeps running; the new entry is
    // used from the next load.
    Service& s = ServiceNamed(service);
    s.entry = entry;
    s.imagePath.clear();
    kernel_.registry().CreateKey(Registry::ServiceKeyPath(service));
}

void PnpManager::InstallDriverImage(const std::wstring& service, const std::string& path) {
    Service& s = ServiceNamed(service);
    s.entry = nullptr;
    s.imagePath = path;
    // The service key exists before any load, so LoadDriver can hand DriverEntry a path that is
    // present in the registry.
    kernel_.registry().CreateKey(Registry::ServiceKeyPath(service));
}

PDRIVER_OBJECT PnpManager::LoadedDriver(const std::wstring& service) const {
    auto it = services_.find(service);
    // Null both for a service never named and for one that is not loaded now.
    return it == services_.end() ? nullptr : it->second->driver;
}

void PnpManager::Record(PnpEvent event) {
    // Stamped with the current time here, so callers never set it.
    event.time = kernel_.Now();
    events_.push_back(event);
    // Observers get the stored copy and run on the recording thread, which is usually the
    // manager's own thread.
    for (auto& observer : observers_) observer(events_.back());
}

void PnpManager::Observe(std::function<void(const PnpEvent&)> observer) {
    observers_.push_back(std::move(observer));
}

PnpManager::Node* PnpManager::FindNode(PDEVICE_OBJECT physicalDevice) const {
    // The newest first: a physical device object deleted after its removal
    // may come back at the same address as a new device.
    for (auto node = nodes_.rbegin(); node != nodes_.rend(); ++node) {
        // Searching from the back means a reused address resolves to its latest node, never to a
        // removed one.
        if ((*node)->physicalDevice == physicalDevice) return node->get();
    }
    return nullptr;
}

DeviceNodeState PnpManager::State(PDEVICE_OBJECT physicalDevice) const {
    Node* node = FindNode(physicalDevice);
    // A device never reported reads as Removed.
    return node != nullptr ? node->state : DeviceNodeState::Removed;
}

std::vector<PDEVICE_OBJECT> PnpManager::Devices() const {
    std::vector<PDEVICE_OBJECT> devices;
    // Every node ever reported, in report order, including removed and failed ones.
    for (const auto& node : nodes_) devices.push_back(node->physicalDevice);
    return devices;
}

// ---- the manager's thread

void PnpManager::Post(std::function<void()> operation, bool wait) {
    // Everything the manager does runs on its single thread, one posted operation at a time.
    Scheduler& sched = kernel_.scheduler();
    // Waiting on its own queue from the manager thread would never end, since only that thread
    // runs the queue.
    if (wait && started_ && sched.Current()->name == "pnp manager") {
        // Asked from the manager's own thread (an observer): it runs now.
        operation();
        return;
    }
    // The thread is created on the first post, never in the constructor.
    if (!started_) {
        started_ = true;
        kernel_.CreateThread("pnp manager", [this] { Run(); });
    }
    // Lives on the caller's stack; captured by reference only when the caller waits for it, so it
    // outlives its use.
    KEVENT done;
    if (wait) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        queue_.push_back([operation = std::move(operation), &done] {
            operation();
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
    } else {
        // Not waited for: it runs later on the manager thread, and the caller returns at once.
        queue_.push_back(std::move(operation));
    }
    // The state is raised before Signal so a manager thread that wakes finds the event set.
    work_.SignalState = 1;
    sched.Signal(&work_);
    if (wait) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void PnpManager::Run() {
    Scheduler& sched = kernel_.scheduler();
    for (;;) {
        while (queue_.empty()) sched.WaitOn(&work_, -1, "the Plug and Play manager's queue");
        auto operation = std::move(queue_.front());
        queue_.pop_front();
        // busy_ is true only while an operation runs, so WaitIdle can tell a drained queue from
        // one whose last operation is still running.
        busy_ = true;
        operation();
        busy_ = false;
    }
}

// The empty operation waits behind everything queued before it; the loop repeats while operations
// have queued more, for example a DeviceMissing posted without waiting.
void PnpManager::WaitIdle() {
    do {
        Post([] {}, true);
    } while (!queue_.empty() || busy_);
}

// ---- drivers

PDRIVER_OBJECT PnpManager::Load(Service& service) {
    // Loading is once per service; later devices share the driver object.
    if (service.driver != nullptr) return service.driver;
    PDRIVER_INITIALIZE entry = service.entry;
    NTSTATUS status = STATUS_SUCCESS;
    // An image path takes precedence; if mapping it throws, entry stays null, so the load ends
    // with STATUS_DRIVER_UNABLE_TO_LOAD.
    if (!service.imagePath.empty()) {
        try {
            service.image = std::make_unique<DriverImage>(service.imagePath);
            entry = service.image->Entry();
        } catch (const std::exception&) {
            status = STATUS_DRIVER_UNABLE_TO_LOAD;
        }
    }
    if (entry != nullptr) {
        // LoadDriver stores DriverEntry's status and returns null, deleting the driver object,
        // when DriverEntry fails.
        service.driver =
            kernel_.LoadDriver(L"\\Driver\\" + service.name, entry, Registry::ServiceKeyPath(service.name), &status);
    } else if (NT_SUCCESS(status)) {
        // No entry and no image: the service was named by a device but never installed.
        status = STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    PnpEvent event;
    event.kind = PnpEvent::Kind::DriverLoaded;
    event.service = service.name;
    event.status = status;
    // Recorded for every attempt, successful or not, with the status explaining it.
    Record(event);
    // A failed load drops the image, so the next Load maps it afresh.
    if (service.driver == nullptr) service.image.reset();
    return service.driver;
}

// The node's device is gone: each driver it held goes with its last device.
void PnpManager::DeviceGone(Node& node) {
    std::vector<Service*> added;
    // Taking the list empties node.added, so a second call for the same node releases nothing
    // twice.
    added.swap(node.added);
    for (Service* service : added) {
        // Only the service's last device unloads it; for example, a count of 2 drops to 1 and the
        // driver stays loaded.
        if (--service->devices > 0 || service->driver == nullptr) continue;
        kernel_.UnloadDriver(service->driver);
        service->driver = nullptr;
        service->image.reset();
        PnpEvent event;
        event.kind = PnpEvent::Kind::DriverUnloaded;
        event.service = service->name;
        Record(event);
    }
}

// A driver loaded for a device whose AddDevice then failed goes again when
// it has no other device.
void PnpManager::UnloadIfUnused(Service& service) {
    // Only a loaded driver with no counted device is unloaded; the failing device was never
    // counted.
    if (service.devices > 0 || service.driver == nullptr) return;
    kernel_.UnloadDriver(service.driver);
    service.driver = nullptr;
    service.image.reset();
    PnpEvent event;
    event.kind = PnpEvent::Kind::DriverUnloaded;
    event.service = service.name;
    Record(event);
}

NTSTATUS PnpManager::Request(Node& node, UCHAR minorFunction, ULONG_PTR* information) {
    // The request goes to the top of the stack and, if pending, is waited for; this thread is the
    // manager's.
    NTSTATUS status = SendPnpRequest(node.physicalDevice, minorFunction, information);
    // A device is started once its start succeeded: whoever hears of it (its
    // interface's arrival) finds it started, even before this thread goes on.
    if (minorFunction == IRP_MN_START_DEVICE && NT_SUCCESS(status)) node.state = DeviceNodeState::Started;
    PnpEvent event;
    event.kind = PnpEvent::Kind::Request;
    event.physicalDevice = node.physicalDevice;
    // Names the node's lowest service, or empty for a stack made of models only.
    event.service = ServiceName(node);
    event.minorFunction = minorFunction;
    event.status = status;
    Record(event);
    return status;
}

NTSTATUS PnpManager::Power(Node& node, UCHAR minorFunction, POWER_STATE_TYPE type, POWER_STATE state) {
    // Waits for any earlier power request to this device first, then for this one if pending.
    NTSTATUS status = SendPowerRequest(node.physicalDevice, minorFunction, type, state);
    PnpEvent event;
    event.kind = PnpEvent::Kind::Power;
    event.physicalDevice = node.physicalDevice;
    event.service = ServiceName(node);
    event.minorFunction = minorFunction;
    event.powerType = type;
    event.powerState = state;
    event.status = status;
    Record(event);
    return status;
}

// Surprise removal (when the device went away by itself), then the removal;
// the drivers leave the stack.
void PnpManager::Tear(Node& node, bool surprise) {
    // The surprise removal always comes before the removal, never in place of it.
    if (surprise) Request(node, IRP_MN_SURPRISE_REMOVAL);
    Request(node, IRP_MN_REMOVE_DEVICE);
    // A failed node keeps Failed after its teardown, so State reports why it went.
    if (node.state != DeviceNodeState::Failed) node.state = DeviceNodeState::Removed;
    PnpEvent event;
    event.kind = PnpEvent::Kind::Removed;
    event.physicalDevice = node.physicalDevice;
    event.service = ServiceName(node);
    Record(event);
    // A torn node leaves the sleeping list, so Resume never sends power requests to it.
    sleeping_.erase(std::remove(sleeping_.begin(), sleeping_.end(), &node), sleeping_.end());
    // Drivers unload only after the removal, once their devices have left the stack.
    DeviceGone(node);
}

// ---- devices

std::wstring PnpManager::ServiceName(const Node& node) {
    // Empty when no layer of the node names a service.
    return node.service != nullptr ? node.service->name : std::wstring();
}

PnpManager::Service& PnpManager::ServiceNamed(const std::wstring& name) {
    // Creates an empty entry for an unknown name, so a device can name a service before it is
    // installed; its Load then fails.
    auto& known = services_[name];
    if (!known) {
        known = std::make_unique<Service>();
        known->name = name;
    }
    return *known;
}

DeviceNodeState PnpManager::ReportDevice(PDEVICE_OBJECT physicalDevice, const std::wstring& service,
                                         std::vector<FilterAddDevice> upperFilters) {
    // The service's driver is the first layer, with the filter models after it in the given order.
    std::vector<StackLayer> layers{StackLayer::Driver(service)};
    for (auto& filter : upperFilters) layers.push_back(StackLayer::Model(std::move(filter)));
    return ReportDevice(physicalDevice, std::move(layers));
}

DeviceNodeState PnpManager::ReportDevice(PDEVICE_OBJECT physicalDevice, std::vector<StackLayer> layers) {
    auto owned = std::make_unique<Node>();
    Node* node = owned.get();
    node->physicalDevice = physicalDevice;
    node->layers = std::move(layers);
    // The first layer with a service name becomes the node's service; later service layers do not
    // change it.
    for (const StackLayer& layer : node->layers) {
        if (!layer.service.empty()) {
            node->service = &ServiceNamed(layer.service);
            break;
        }
    }
    // The node is listed before the operation is posted, so FindNode and State see it from any
    // thread while it is being added.
    nodes_.push_back(std::move(owned));

    // Waited for, so the state returned below is the result of the whole add and start sequence.
    Post(
        [this, node] {
            for (const StackLayer& layer : node->layers) {
                NTSTATUS status;
                Service* service = nullptr;
                if (!layer.service.empty()) {
                    service = &ServiceNamed(layer.service);
                    PDRIVER_OBJECT driver = Load(*service);
                    // A driver that cannot be loaded fails the layer without calling AddDevice.
                    status = driver != nullptr ? AddDevice(driver, node->physicalDevice) : STATUS_DRIVER_UNABLE_TO_LOAD;
                } else {
                    // A model layer is called with the physical device and returns its own status.
                    status = layer.model(node->physicalDevice);
                }
                if (!NT_SUCCESS(status)) {
                    PnpEvent failed;
                    failed.kind = PnpEvent::Kind::AddDeviceFailed;
                    failed.physicalDevice = node->physicalDevice;
                    failed.service = layer.service;
                    failed.status = status;
                    Record(failed);
                    node->state = DeviceNodeState::Failed;
                    // Undoes only this failed layer's load; drivers below are released by the
                    // teardown or DeviceGone.
                    if (service != nullptr) UnloadIfUnused(*service);
                    // What was added below goes again.
                    if (node->physicalDevice->AttachedDevice != nullptr) {
                        Tear(*node, false);
                    } else {
                        DeviceGone(*node);
                    }
                    return;
                }
                if (service != nullptr) {
                    // Counted only after AddDevice succeeded, matching the decrement in
                    // DeviceGone.
                    ++service->devices;
                    node->added.push_back(service);
                }
            }
            // Layers are all added before the start, and Request marks the node Started as soon as
            // the start succeeds.
            NTSTATUS status = Request(*node, IRP_MN_START_DEVICE);
            if (!NT_SUCCESS(status)) {
                // A device that cannot start is torn down again.
                node->state = DeviceNodeState::Failed;
                Tear(*node, false);
                return;
            }
            // Sent for its effect on the drivers; its status does not change the sequence.
            Request(*node, IRP_MN_QUERY_CAPABILITIES);
            ULONG_PTR deviceState = 0;
            // A started device that reports itself removed or failed is torn down as a surprise
            // removal; the returned state is then Removed.
            if (NT_SUCCESS(Request(*node, IRP_MN_QUERY_PNP_DEVICE_STATE, &deviceState)) &&
                (deviceState & (PNP_DEVICE_REMOVED | PNP_DEVICE_FAILED)) != 0) {
                Tear(*node, true);
            }
        },
        true);
    // Started, Failed or Removed, read after the posted operation has finished.
    return node->state;
}

NTSTATUS PnpManager::StopNode(Node& node) {
    NTSTATUS result = Request(node, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(result)) {
        // A veto is cancelled and returned, and the state stays as it was.
        Request(node, IRP_MN_CANCEL_STOP_DEVICE);
        return result;
    }
    // The stop's own status is not checked; the node counts as stopped once the query succeeded.
    Request(node, IRP_MN_STOP_DEVICE);
    node.state = DeviceNodeState::Stopped;
    return result;
}

NTSTATUS PnpManager::StartStoppedNode(Node& node) {
    NTSTATUS result = Request(node, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(result)) {
        // A device that cannot restart is removed, as a failed first start is.
        node.state = DeviceNodeState::Failed;
        Tear(node, false);
        return result;
    }
    return result;
}

NTSTATUS PnpManager::Rebalance(PDEVICE_OBJECT physicalDevice) {
    NTSTATUS result = STATUS_NO_SUCH_DEVICE;
    Post(
        [this, physicalDevice, &result] {
            Node* node = FindNode(physicalDevice);
            // Anything but a started node leaves STATUS_NO_SUCH_DEVICE in place; for example, a
            // stopped node returns that and gets no request.
            if (node == nullptr || node->state != DeviceNodeState::Started) return;
            result = StopNode(*node);
            if (NT_SUCCESS(result)) result = StartStoppedNode(*node);
        },
        true);
    return result;
}

NTSTATUS PnpManager::Stop(PDEVICE_OBJECT physicalDevice) {
    NTSTATUS result = STATUS_NO_SUCH_DEVICE;
    Post(
        [this, physicalDevice, &result] {
            Node* node = FindNode(physicalDevice);
            if (node == nullptr) return;
            // A node that is known but not started returns STATUS_INVALID_DEVICE_STATE without any
            // request.
            result = node->state == DeviceNodeState::Started ? StopNode(*node) : STATUS_INVALID_DEVICE_STATE;
        },
        true);
    return result;
}

NTSTATUS PnpManager::Start(PDEVICE_OBJECT physicalDevice) {
    NTSTATUS result = STATUS_NO_SUCH_DEVICE;
    Post(
        [this, physicalDevice, &result] {
            Node* node = FindNode(physicalDevice);
            if (node == nullptr) return;
            // Only a node that StopNode stopped can be started here; a started one gets
            // STATUS_INVALID_DEVICE_STATE.
            result = node->state == DeviceNodeState::Stopped ? StartStoppedNode(*node) : STATUS_INVALID_DEVICE_STATE;
        },
        true);
    return result;
}

NTSTATUS PnpManager::RemoveDevice(PDEVICE_OBJECT physicalDevice) {
    NTSTATUS result = STATUS_NO_SUCH_DEVICE;
    Post(
        [this, physicalDevice, &result] {
            Node* node = FindNode(physicalDevice);
            // Removing a node that is gone already returns STATUS_NO_SUCH_DEVICE and sends
            // nothing.
            if (node == nullptr || node->state == DeviceNodeState::Removed || node->state == DeviceNodeState::Failed) {
                return;
            }
            // The query's status is what the caller gets: a veto cancels the removal, and success
            // leads to the teardown.
            result = Request(*node, IRP_MN_QUERY_REMOVE_DEVICE);
            if (!NT_SUCCESS(result)) {
                Request(*node, IRP_MN_CANCEL_REMOVE_DEVICE);
                return;
            }
            Tear(*node, false);
        },
        true);
    return result;
}

void PnpManager::SurpriseRemoveDevice(PDEVICE_OBJECT physicalDevice) {
    Post(
        [this, physicalDevice] {
            Node* node = FindNode(physicalDevice);
            // Nodes already removed or failed are left alone, so a second surprise removal sends
            // nothing.
            if (node == nullptr || node->state == DeviceNodeState::Removed || node->state == DeviceNodeState::Failed) {
                return;
            }
            Tear(*node, true);
        },
        true);
}

void PnpManager::DeviceMissing(PDEVICE_OBJECT physicalDevice) {
    // Checked before posting, so an unknown device queues nothing; the caller does not wait for
    // the removal.
    if (FindNode(physicalDevice) == nullptr) return;
    Post(
        [this, physicalDevice] {
            Node* node = FindNode(physicalDevice);
            // Re-read on the manager thread, because the node may have been removed while the
            // operation waited in the queue.
            if (node->state == DeviceNodeState::Removed || node->state == DeviceNodeState::Failed) return;
            Tear(*node, true);
        },
        false);
}

void PnpManager::DeviceStateInvalidated(PDEVICE_OBJECT physicalDevice) {
    // Posted without waiting; the state query runs later on the manager thread.
    if (FindNode(physicalDevice) == nullptr) return;
    Post(
        [this, physicalDevice] {
            Node* node = FindNode(physicalDevice);
            // Only a started device is asked for its state; stopped, failed or removed ones are
            // skipped.
            if (node->state != DeviceNodeState::Started) return;
            ULONG_PTR deviceState = 0;
            if (NT_SUCCESS(Request(*node, IRP_MN_QUERY_PNP_DEVICE_STATE, &deviceState)) &&
                (deviceState & (PNP_DEVICE_REMOVED | PNP_DEVICE_FAILED)) != 0) {
                Tear(*node, true);
            }
        },
        false);
}

// ---- system power

void PnpManager::Sleep(SYSTEM_POWER_STATE state) {
    Post(
        [this, state] {
            POWER_STATE system;
            system.SystemState = state;
            POWER_STATE d3;
            d3.DeviceState = PowerDeviceD3;
            for (auto& node : nodes_) {
                // Only started nodes are powered down; the others keep their state and are not
                // listed as sleeping.
                if (node->state != DeviceNodeState::Started) continue;
                // The system asks before it goes; the device's power policy
                // owner then takes the device to D3.
                if (!NT_SUCCESS(Power(*node, IRP_MN_QUERY_POWER, SystemPowerState, system))) continue;
                Power(*node, IRP_MN_SET_POWER, SystemPowerState, system);
                Power(*node, IRP_MN_SET_POWER, DevicePowerState, d3);
                // Listed only after both set-power requests, so Resume wakes just the nodes that
                // went to D3.
                sleeping_.push_back(node.get());
            }
        },
        true);
}

void PnpManager::Resume() {
    Post(
        [this] {
            POWER_STATE working;
            working.SystemState = PowerSystemWorking;
            POWER_STATE d0;
            d0.DeviceState = PowerDeviceD0;
            std::vector<Node*> asleep;
            // Taking the list empties sleeping_, so a second Resume without a Sleep sends nothing.
            asleep.swap(sleeping_);
            for (Node* node : asleep) {
                // A node stopped or failed while asleep is skipped.
                if (node->state != DeviceNodeState::Started) continue;
                // Wakes in the same order it went down: the system state first, then D0 for the
                // device.
                Power(*node, IRP_MN_SET_POWER, SystemPowerState, working);
                Power(*node, IRP_MN_SET_POWER, DevicePowerState, d0);
            }
        },
        true);
}

}  // namespace sim
