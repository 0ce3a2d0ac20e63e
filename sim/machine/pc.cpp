#include "sim/machine/pc.h"

#include <cwctype>
#include <deque>
#include <stdexcept>

#include "sim/driver_image.h"
#include "sim/registry.h"

namespace sim {

namespace {

// A PS/2 reset sequence ends well within this; a mouse that never answers
// makes the port driver give up sooner.
constexpr Ticks kResetLimit = Milliseconds(3000);

std::string Lower(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
    return out;
}

// "\Driver\serwheel" -> "serwheel".
std::string LayerName(PDEVICE_OBJECT device) {
    const UNICODE_STRING& name = device->DriverObject->DriverName;
    std::wstring text = name.Buffer == nullptr ? std::wstring() : std::wstring(name.Buffer, name.Length / sizeof(WCHAR));
    size_t slash = text.rfind(L'\\');
    return Lower(slash == std::wstring::npos ? text : text.substr(slash + 1));
}

}  // namespace

const GUID Pc::kPortInformationGuid = {0x4731F89C, 0x71CB, 0x11D1, {0xA5, 0x2C, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};

// One mouse and what serves it. Members go in reverse order: the class
// driver's model first, the port last.
struct Pc::Mouse {
    std::string name;
    bool serial = true;
    std::wstring service;
    std::wstring instance;  // the device instance the enumerator reports it as
    std::unique_ptr<SerialPortModel> port;
    std::unique_ptr<I8042PortModel> i8042;
    std::unique_ptr<SerialEnumeratorModel> enumerator;
    std::unique_ptr<SerialMouse> serialMouse;
    std::unique_ptr<Ps2Mouse> ps2Mouse;
    std::unique_ptr<MouseClassModel> mouseClass;
    // The input thread's side.
    bool connected = false;
    bool open = false;
    // The device has not started since it was reported: its first start is
    // its arrival, after which the input thread opens it.
    bool arriving = false;

    PDEVICE_OBJECT Pdo() const { return serial ? enumerator->PhysicalDevice() : i8042->Device(); }
};

// The system's input thread: one simulated thread that does, in order,
// what it is asked to. Its queue lives as long as the thread, which the
// kernel ends at shutdown.
class Pc::InputThread {
  public:
    explicit InputThread(Kernel& kernel) : queue_(std::make_shared<Queue>()) {
        KeInitializeEvent(&queue_->wake, SynchronizationEvent, FALSE);
        std::shared_ptr<Queue> queue = queue_;
        kernel.CreateThread("input thread", [queue] {
            for (;;) {
                while (queue->work.empty()) KeWaitForSingleObject(&queue->wake, Executive, KernelMode, FALSE, nullptr);
                std::function<void()> work = std::move(queue->work.front());
                queue->work.pop_front();
                work();
            }
        });
    }

    // Queues `work`; with `wait` the caller waits until it has run.
    void Post(std::function<void()> work, bool wait) {
        if (!wait) {
            queue_->work.push_back(std::move(work));
            KeSetEvent(&queue_->wake, IO_NO_INCREMENT, FALSE);
            return;
        }
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        queue_->work.push_back([&work, &done] {
            work();
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
        KeSetEvent(&queue_->wake, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }

  private:
    struct Queue {
        std::deque<std::function<void()>> work;
        KEVENT wake;
    };
    std::shared_ptr<Queue> queue_;
};

Pc::Pc(PcOptions options) : kernel_(Kernel::Current()), options_(std::move(options)) {
    auto install = [this](const std::wstring& service) {
        auto image = options_.images.find(service);
        kernel_.pnp().InstallDriverImage(service, image != options_.images.end()
                                                      ? image->second
                                                      : DriverImage::PathOf(std::string(service.begin(), service.end())));
    };
    for (const PcOptions::Serial& s : options_.serial) {
        auto mouse = std::make_unique<Mouse>();
        mouse->name = s.name;
        mouse->service = s.service;
        std::wstring port(s.name.begin(), s.name.end());
        for (wchar_t& c : port) c = static_cast<wchar_t>(towupper(c));
        mouse->instance = L"SERENUM\\MOUSE\\" + port;
        mouse->port = std::make_unique<SerialPortModel>(port);
        mouse->enumerator = std::make_unique<SerialEnumeratorModel>(*mouse->port);
        mouse->serialMouse = SerialMouse::Create(s.mouse, *mouse->port);
        if (mouse->serialMouse == nullptr) throw std::invalid_argument("no serial mouse model '" + s.mouse + "'");
        mouse->mouseClass = std::make_unique<MouseClassModel>();
        kernel_.registry().SetDeviceInstance(mouse->Pdo(), mouse->instance);
        install(s.service);
        mice_.push_back(std::move(mouse));
    }
    if (options_.ps2) {
        auto mouse = std::make_unique<Mouse>();
        mouse->name = "ps2";
        mouse->serial = false;
        mouse->service = options_.ps2Filter;
        mouse->instance = L"ACPI\\PNP0F13\\4&0";
        mouse->i8042 = std::make_unique<I8042PortModel>();
        mouse->ps2Mouse = std::make_unique<Ps2Mouse>(options_.ps2Mouse, *mouse->i8042);
        mouse->mouseClass = std::make_unique<MouseClassModel>();
        kernel_.registry().SetDeviceInstance(mouse->Pdo(), mouse->instance);
        I8042PortModel* port = mouse->i8042.get();
        port->OnEvent([this, port](const PortEvent& e) {
            if (e.kind != PortEvent::Kind::DeviceId) return;
            PcEvent event;
            event.kind = PcEvent::Kind::DeviceId;
            event.device = "ps2";
            event.deviceId = port->DeviceId();
            Emit(event);
        });
        if (!options_.ps2Filter.empty()) install(options_.ps2Filter);
        mice_.push_back(std::move(mouse));
    }
    for (auto& mouse : mice_) WatchRecords(*mouse);
    // The manager keeps its observers as long as the kernel lives; this one
    // falls silent when the PC goes.
    std::shared_ptr<Pc*> self = self_;
    kernel_.pnp().Observe([self](const PnpEvent& e) {
        if (*self != nullptr) (*self)->OnPnpEvent(e);
    });
    input_ = std::make_unique<InputThread>(kernel_);
}

Pc::~Pc() {
    // The port model stops calling back before the PC goes.
    if (I8042PortModel* port = I8042()) port->OnEvent(nullptr);
    for (auto& mouse : mice_) mouse->mouseClass->OnRecord(nullptr);
    observers_.clear();
    *self_ = nullptr;
    mice_.clear();
}

void Pc::WatchRecords(Mouse& mouse) {
    Mouse* m = &mouse;
    mouse.mouseClass->OnRecord([this, m](const DeliveredRecord& r) {
        PcEvent event;
        event.kind = PcEvent::Kind::Record;
        event.device = m->name;
        event.record = r.data;
        Emit(event);
    });
}

void Pc::Observe(std::function<void(const PcEvent&)> observer) { observers_.push_back(std::move(observer)); }

void Pc::Emit(PcEvent event) {
    event.time = kernel_.Now();
    for (auto& observer : observers_) observer(event);
}

std::vector<std::string> Pc::Mice() const {
    std::vector<std::string> names;
    for (const auto& mouse : mice_) names.push_back(mouse->name);
    return names;
}

bool Pc::Has(const std::string& mouse) const {
    for (const auto& m : mice_) {
        if (m->name == mouse) return true;
    }
    return false;
}

Pc::Mouse& Pc::Find(const std::string& mouse) const {
    for (const auto& m : mice_) {
        if (m->name == mouse) return *m;
    }
    throw std::invalid_argument("the PC has no mouse '" + mouse + "'");
}

Pc::Mouse* Pc::FindByPhysicalDevice(PDEVICE_OBJECT physicalDevice) const {
    for (const auto& m : mice_) {
        if (physicalDevice != nullptr && m->Pdo() == physicalDevice) return m.get();
    }
    return nullptr;
}

bool Pc::IsSerial(const std::string& mouse) const { return Find(mouse).serial; }

PDEVICE_OBJECT Pc::PhysicalDevice(const std::string& mouse) const { return Find(mouse).Pdo(); }

PDEVICE_OBJECT Pc::FunctionDevice(const std::string& mouse) const {
    PDEVICE_OBJECT above = Find(mouse).Pdo()->AttachedDevice;
    Mouse& m = Find(mouse);
    return above == m.mouseClass->Device() ? nullptr : above;
}

std::wstring Pc::DeviceKeyPath(const std::string& mouse) { return kernel_.registry().DeviceKeyPath(Find(mouse).Pdo()); }

I8042PortModel* Pc::I8042() const {
    for (const auto& m : mice_) {
        if (!m->serial) return m->i8042.get();
    }
    return nullptr;
}

std::pair<std::string, std::string> Pc::Locate(PDEVICE_OBJECT device) const {
    if (device == nullptr) return {};
    for (const auto& m : mice_) {
        if (m->serial && device == m->port->Device()) return {m->name, LayerName(device)};
        for (PDEVICE_OBJECT d = m->Pdo(); d != nullptr; d = d->AttachedDevice) {
            if (d == device) return {m->name, LayerName(device)};
        }
        if (m->mouseClass->Device() == device) return {m->name, LayerName(device)};
    }
    return {};
}

bool Pc::Present(const std::string& mouse) const { return Present(Find(mouse)); }

// The device is there to be opened: started or stopped, not removed.
bool Pc::Present(const Mouse& mouse) const {
    DeviceNodeState state = kernel_.pnp().State(mouse.Pdo());
    return state == DeviceNodeState::Started || state == DeviceNodeState::Stopped;
}

// ---- Plug and Play

void Pc::OnPnpEvent(const PnpEvent& e) {
    Mouse* mouse = FindByPhysicalDevice(e.physicalDevice);
    PcEvent event;
    event.kind = PcEvent::Kind::Pnp;
    event.pnp = e;
    if (mouse != nullptr) event.device = mouse->name;
    Emit(event);
    if (mouse == nullptr || e.kind != PnpEvent::Kind::Request) return;
    if (e.minorFunction == IRP_MN_START_DEVICE && NT_SUCCESS(e.status) && mouse->arriving) {
        // The device's interface arrives: the input thread opens the mouse
        // while the manager goes on.
        mouse->arriving = false;
        input_->Post([this, mouse] { ConnectAndOpen(*mouse); }, false);
    } else if (e.minorFunction == IRP_MN_START_DEVICE && !NT_SUCCESS(e.status)) {
        mouse->arriving = false;
    } else if (e.minorFunction == IRP_MN_SURPRISE_REMOVAL) {
        // The removal notification: the input thread closes its handle, and
        // the removal itself waits until it has.
        input_->Post([this, mouse] {
            if (mouse->open) CloseHandle(*mouse);
        }, true);
    }
}

void Pc::Report(Mouse& mouse) {
    mouse.arriving = true;
    mouse.connected = false;
    std::vector<PnpManager::StackLayer> layers;
    if (!mouse.service.empty()) layers.push_back(PnpManager::StackLayer::Driver(mouse.service));
    MouseClassModel* mouseClass = mouse.mouseClass.get();
    layers.push_back(PnpManager::StackLayer::Model([mouseClass](PDEVICE_OBJECT pdo) { return mouseClass->AttachTo(pdo); }));
    kernel_.pnp().ReportDevice(mouse.Pdo(), std::move(layers));
}

void Pc::PowerOn() {
    I8042PortModel* port = I8042();
    int resets = port != nullptr ? port->Resets() : 0;
    for (auto& mouse : mice_) Report(*mouse);
    WaitIdle();
    if (port != nullptr) WaitForPs2Reset(resets);
}

void Pc::WaitForPs2Reset(int resetsBefore) {
    I8042PortModel* port = I8042();
    if (port == nullptr || kernel_.pnp().State(port->Device()) != DeviceNodeState::Started) return;
    Ticks end = kernel_.Now() + kResetLimit;
    auto done = [&] { return port->Resets() > resetsBefore && port->ResetDone(); };
    while (!done() && kernel_.Now() < end) kernel_.RunFor(Milliseconds(1));
}

// ---- the input thread's work

NTSTATUS Pc::ConnectAndOpen(Mouse& mouse) {
    if (!mouse.connected && Present(mouse)) {
        NTSTATUS status = mouse.mouseClass->Connect();
        mouse.connected = NT_SUCCESS(status);
        if (!mouse.connected) {
            // Without a connection there is nothing to open.
            PcEvent event;
            event.kind = PcEvent::Kind::Open;
            event.device = mouse.name;
            event.status = status;
            Emit(event);
            return status;
        }
    }
    return OpenHandle(mouse);
}

NTSTATUS Pc::OpenHandle(Mouse& mouse) {
    PcEvent event;
    event.kind = PcEvent::Kind::Open;
    event.device = mouse.name;
    if (mouse.open) {
        event.nothingSent = true;
        event.status = STATUS_SUCCESS;
    } else if (!Present(mouse)) {
        // No device to open a handle on.
        event.nothingSent = true;
        event.status = STATUS_NO_SUCH_DEVICE;
    } else {
        event.status = mouse.mouseClass->Open();
        mouse.open = NT_SUCCESS(event.status);
    }
    Emit(event);
    return event.status;
}

NTSTATUS Pc::CloseHandle(Mouse& mouse) {
    PcEvent event;
    event.kind = PcEvent::Kind::Close;
    event.device = mouse.name;
    if (!mouse.open) {
        event.nothingSent = true;
        event.status = STATUS_INVALID_HANDLE;
    } else {
        // The handle is gone whatever the driver answers.
        mouse.open = false;
        event.status = mouse.mouseClass->Close();
    }
    Emit(event);
    return event.status;
}

// ---- the user

SerialMouse* Pc::SerialMouseOf(const std::string& mouse) { return Find(mouse).serialMouse.get(); }

SerialPortModel* Pc::SerialPortOf(const std::string& mouse) { return Find(mouse).port.get(); }

Ps2Mouse* Pc::Ps2MouseOf(const std::string& mouse) { return Find(mouse).ps2Mouse.get(); }

void Pc::Unplug(const std::string& name) {
    Mouse& mouse = Find(name);
    if (mouse.serial) {
        mouse.serialMouse->Unplug();
    } else {
        mouse.ps2Mouse->Unplug();
    }
}

void Pc::Plug(const std::string& name) {
    Mouse& mouse = Find(name);
    if (!mouse.serial) {
        int resets = mouse.i8042->Resets();
        mouse.ps2Mouse->Plug();
        DeviceNodeState state = kernel_.pnp().State(mouse.Pdo());
        if (state == DeviceNodeState::Removed || state == DeviceNodeState::Failed) {
            // The port is found again (a scan for hardware changes): the
            // same device, a new stack of drivers above it.
            mouse.mouseClass = std::make_unique<MouseClassModel>();
            WatchRecords(mouse);
            mouse.open = false;
            Report(mouse);
            WaitIdle();
        }
        WaitForPs2Reset(resets);
        return;
    }
    mouse.serialMouse->Plug();
    WaitIdle();
    DeviceNodeState state = kernel_.pnp().State(mouse.Pdo());
    if (state != DeviceNodeState::Removed && state != DeviceNodeState::Failed) return;
    // The enumerator finds the mouse again: a new physical device with the
    // same device instance, and a class driver's device of its own above it.
    mouse.mouseClass.reset();
    mouse.enumerator.reset();
    mouse.enumerator = std::make_unique<SerialEnumeratorModel>(*mouse.port);
    mouse.mouseClass = std::make_unique<MouseClassModel>();
    WatchRecords(mouse);
    kernel_.registry().SetDeviceInstance(mouse.Pdo(), mouse.instance);
    mouse.open = false;
    Report(mouse);
    WaitIdle();
}

// ---- the machine

NTSTATUS Pc::Open(const std::string& name) {
    Mouse& mouse = Find(name);
    NTSTATUS status = STATUS_SUCCESS;
    input_->Post([&] { status = ConnectAndOpen(mouse); }, true);
    return status;
}

NTSTATUS Pc::Close(const std::string& name) {
    Mouse& mouse = Find(name);
    NTSTATUS status = STATUS_SUCCESS;
    input_->Post([&] { status = CloseHandle(mouse); }, true);
    return status;
}

bool Pc::IsOpen(const std::string& mouse) const { return Find(mouse).open; }

NTSTATUS Pc::QueryAttributes(const std::string& name, MOUSE_ATTRIBUTES* attributes) {
    Mouse& mouse = Find(name);
    if (!Present(mouse)) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = STATUS_SUCCESS;
    input_->Post([&] { status = mouse.mouseClass->QueryAttributes(attributes); }, true);
    return status;
}

WmiBlock Pc::QueryPortInformation(const std::string& name) {
    Mouse& mouse = Find(name);
    if (!Present(mouse)) {
        WmiBlock none;
        none.status = STATUS_NO_SUCH_DEVICE;
        return none;
    }
    // The serial driver is the mouse's WMI provider; on the PS/2 stack it
    // is the port driver's device.
    PDEVICE_OBJECT provider = mouse.serial ? mouse.Pdo()->AttachedDevice : mouse.Pdo();
    return QueryWmiSingleInstance(provider, kPortInformationGuid, 5 * sizeof(ULONG));
}

void Pc::Sleep() { kernel_.pnp().Sleep(); }

void Pc::Resume() {
    I8042PortModel* port = I8042();
    int resets = port != nullptr ? port->Resets() : 0;
    kernel_.pnp().Resume();
    WaitIdle();
    if (port != nullptr) WaitForPs2Reset(resets);
}

NTSTATUS Pc::Stop(const std::string& mouse) { return kernel_.pnp().Stop(Find(mouse).Pdo()); }

NTSTATUS Pc::Start(const std::string& name) {
    I8042PortModel* port = Find(name).serial ? nullptr : I8042();
    int resets = port != nullptr ? port->Resets() : 0;
    NTSTATUS status = kernel_.pnp().Start(Find(name).Pdo());
    WaitIdle();
    if (port != nullptr && NT_SUCCESS(status)) WaitForPs2Reset(resets);
    return status;
}

NTSTATUS Pc::Remove(const std::string& name) {
    Mouse& mouse = Find(name);
    if (!Present(mouse)) return kernel_.pnp().RemoveDevice(mouse.Pdo());
    bool wasOpen = mouse.open;
    if (wasOpen) input_->Post([&] { CloseHandle(mouse); }, true);
    NTSTATUS status = kernel_.pnp().RemoveDevice(mouse.Pdo());
    // The removal was vetoed: the cancel notification has the input thread
    // open the mouse again.
    if (!NT_SUCCESS(status) && wasOpen) input_->Post([&] { OpenHandle(mouse); }, true);
    WaitIdle();
    return status;
}

void Pc::Wait(Ticks duration) { kernel_.RunFor(duration); }

void Pc::WaitIdle() {
    // Each may have given the other work: a start an open, a removal a
    // close.
    for (int round = 0; round < 2; ++round) {
        kernel_.pnp().WaitIdle();
        input_->Post([] {}, true);
    }
    kernel_.pnp().WaitIdle();
}

void Pc::ShutDown() {
    WaitIdle();
    for (auto& mouse : mice_) {
        if (mouse->open) Close(mouse->name);
    }
    for (auto& mouse : mice_) {
        if (Present(*mouse)) kernel_.pnp().RemoveDevice(mouse->Pdo());
    }
    WaitIdle();
}

}  // namespace sim
