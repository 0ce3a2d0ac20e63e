// The whole simulated PC around the package's drivers: COM ports with the
// serial enumerator's device for the mouse on each, the i8042 port's mouse
// device with its PS/2 mouse, the mouse class driver above every mouse, the
// Plug and Play manager that loads the drivers by service name and builds
// the stacks, and the system's input thread that opens each mouse once it
// has started and closes it when it goes away. Drivers come from their
// images (sim/driver_image.h), so nothing here links driver code.
//
// Call everything from the kernel's main thread at PASSIVE_LEVEL.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/devices/i8042_port.h"
#include "sim/devices/mouse_class.h"
#include "sim/devices/serial_enumerator.h"
#include "sim/devices/serial_port.h"
#include "sim/mice/ps2_mouse.h"
#include "sim/mice/serial_mouse.h"
#include "sim/pnp.h"
#include "sim/wmi.h"

namespace sim {

struct PcOptions {
    // A COM port with a serial mouse on it.
    struct Serial {
        std::string name;     // how the PC calls the mouse: "com1"
        std::string mouse;    // a SerialMouse model ("none": nothing answers)
        std::wstring service;  // the function driver the enumerator's device gets
    };
    std::vector<Serial> serial;
    // The PS/2 mouse on the i8042 port, called "ps2"; none when absent.
    bool ps2 = false;
    Ps2MouseKind ps2Mouse = Ps2MouseKind::Standard;
    // The upper filter above the i8042 port driver's mouse device ("" for
    // none).
    std::wstring ps2Filter = L"auxhook";
    // Where a service's driver image is; DriverImage::PathOf(service) when
    // not given.
    std::map<std::wstring, std::string> images;
};

// What happened to one of the PC's mice, or to the machine (device "").
struct PcEvent {
    enum class Kind {
        // The Plug and Play or power manager's doing (`pnp` says what):
        // requests with their final status, a removal completed, a driver
        // loaded or unloaded.
        Pnp,
        // The input thread opened or closed its handle on the mouse.
        Open,
        Close,
        // The class driver received a record.
        Record,
        // The i8042 port driver settled on a device ID after a reset.
        DeviceId,
    };
    Kind kind = Kind::Pnp;
    Ticks time = 0;
    std::string device;
    PnpEvent pnp;
    NTSTATUS status = STATUS_SUCCESS;
    // Open: the handle was open already and nothing was sent. Close: there
    // was no handle.
    bool nothingSent = false;
    MOUSE_INPUT_DATA record{};
    int deviceId = -1;
};

class Pc {
  public:
    // Builds the hardware and the models and installs the services; nothing
    // is reported to the Plug and Play manager yet, so the registry can be
    // set up first.
    explicit Pc(PcOptions options);
    // Whatever is left goes without a word: call ShutDown first for the
    // orderly way.
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // Called with every event as it happens, in the context it happens in
    // (a DPC for records); the observer must not call the kernel.
    void Observe(std::function<void(const PcEvent&)> observer);

    // The mice by name, in the order of the options (serial ones first).
    std::vector<std::string> Mice() const;
    bool Has(const std::string& mouse) const;
    bool IsSerial(const std::string& mouse) const;
    // The bottom of the mouse's stack: the enumerator's device, or the
    // i8042 port driver's.
    PDEVICE_OBJECT PhysicalDevice(const std::string& mouse) const;
    // The driver's device right above it (the serial driver's, the
    // filter's); null while the stack is not built.
    PDEVICE_OBJECT FunctionDevice(const std::string& mouse) const;
    // Where the mouse's hardware key is: the same for every device the
    // enumerator reports for it.
    std::wstring DeviceKeyPath(const std::string& mouse);
    // Which mouse's stack (or port) a device object belongs to, and its
    // layer there: {"com1", "serwheel"}; empty for a device of none.
    std::pair<std::string, std::string> Locate(PDEVICE_OBJECT device) const;

    // Reports every mouse: the Plug and Play manager loads the drivers,
    // builds and starts each stack; the input thread connects and opens each
    // mouse that started. Returns when all of that is done and the PS/2
    // mouse's reset has ended.
    void PowerOn();

    // ---- the user at a mouse
    SerialMouse* SerialMouseOf(const std::string& mouse);
    SerialPortModel* SerialPortOf(const std::string& mouse);
    Ps2Mouse* Ps2MouseOf(const std::string& mouse);
    // Unplugged, a serial mouse's driver sees it gone and the device is
    // removed; a PS/2 mouse just falls silent.
    void Unplug(const std::string& mouse);
    // A serial mouse plugged in again after its device was removed is found
    // again by the enumerator (as a hardware scan finds it) and reported
    // anew; a PS/2 mouse announces itself and the port driver resets it.
    // Returns when the mouse is back in service (or is known not to be).
    void Plug(const std::string& mouse);

    // ---- the machine
    // The input thread opens (or closes) its handle on the mouse.
    NTSTATUS Open(const std::string& mouse);
    NTSTATUS Close(const std::string& mouse);
    bool IsOpen(const std::string& mouse) const;
    // IOCTL_MOUSE_QUERY_ATTRIBUTES from the class driver, on the input
    // thread.
    NTSTATUS QueryAttributes(const std::string& mouse, MOUSE_ATTRIBUTES* attributes);
    // The WMI service reads the mouse port-information block from the
    // function driver's device.
    WmiBlock QueryPortInformation(const std::string& mouse);
    // System standby and back: every started device to D3 and back to D0.
    void Sleep();
    void Resume();
    // The halves of a Plug and Play rebalance (PnpManager::Stop, Start).
    NTSTATUS Stop(const std::string& mouse);
    NTSTATUS Start(const std::string& mouse);
    // The orderly removal a user asks for: the input thread closes its
    // handle as the query-remove notification asks, then query remove and
    // removal; when the query fails the handle is opened again.
    NTSTATUS Remove(const std::string& mouse);
    // Lets virtual time pass.
    void Wait(Ticks duration);
    // Waits until the Plug and Play manager and the input thread have
    // nothing left to do.
    void WaitIdle();
    // The end of the session: each open handle closed, each device still
    // there removed (its drivers unloaded with it).
    void ShutDown();

    // The mouse's device is there: started, or stopped for a while.
    bool Present(const std::string& mouse) const;
    // The i8042 port driver's model; null without a PS/2 mouse.
    I8042PortModel* I8042() const;

    // The port-information block's GUID (MSMouse_PortInformation).
    static const GUID kPortInformationGuid;

  private:
    struct Mouse;
    class InputThread;

    Mouse& Find(const std::string& mouse) const;
    Mouse* FindByPhysicalDevice(PDEVICE_OBJECT physicalDevice) const;
    void Emit(PcEvent event);
    void OnPnpEvent(const PnpEvent& event);
    void Report(Mouse& mouse);
    // Records the mouse's class driver receives become events.
    void WatchRecords(Mouse& mouse);
    // On the input thread.
    NTSTATUS ConnectAndOpen(Mouse& mouse);
    NTSTATUS OpenHandle(Mouse& mouse);
    NTSTATUS CloseHandle(Mouse& mouse);
    bool Present(const Mouse& mouse) const;
    void WaitForPs2Reset(int resetsBefore);

    Kernel& kernel_;
    PcOptions options_;
    std::vector<std::unique_ptr<Mouse>> mice_;
    std::unique_ptr<InputThread> input_;
    std::vector<std::function<void(const PcEvent&)>> observers_;
    std::shared_ptr<Pc*> self_ = std::make_shared<Pc*>(this);
};

}  // namespace sim
