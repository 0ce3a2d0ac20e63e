/*
 * Runs a RunPlan on a simulated kernel and PC and reports what happens as RunEvents to a sink.
 * Session::Run creates the kernel with the plan's seed. Build then makes the Pc and attaches three
 * observers (PC events, event-log entries and request crossings), and SetRegistry writes the
 * registry values. The machine then powers on, plays each script action, settles and shuts down.
 * OnCrossing pairs each request's way down with its completion, both to trace requests and to
 * report what a serial mouse driver's identification left in its device. A bug check stops the run
 * early; the kernel's shutdown report then yields the failures, the leaks and the closing verifier
 * event.
 */
#include "run_session.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "image_symbols.h"
#include "output.h"
#include "request_names.h"
#include "serial_core/device_state.h"
#include "sim/error_log.h"
#include "sim/machine/pc.h"
#include "sim/registry.h"
#include "windows/messages/serial_mouse_messages.h"

namespace mousesim {

namespace {

// Eight hex digits after 0x, such as 0x0000000A. The 16-byte buffer holds the ten characters and
// the terminator.
std::string Hex32(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string Quoted(const std::string& text) { return JsonString(text); }
// Statuses go into JSON as quoted hex strings, in the same form Hex32 gives, rather than as
// numbers.
std::string StatusJson(NTSTATUS status) { return Quoted(Hex32(static_cast<ULONG>(status))); }

// The platform's name of the statuses a session meets; the number for
// others.
std::string StatusText(NTSTATUS status) {
    static const struct {
        NTSTATUS status;
        const char* name;
    } names[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_TIMEOUT, "STATUS_TIMEOUT"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_ACCESS_DENIED, "STATUS_ACCESS_DENIED"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_CANCELLED, "STATUS_CANCELLED"},
        {STATUS_DELETE_PENDING, "STATUS_DELETE_PENDING"},
        {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_SHARING_VIOLATION, "STATUS_SHARING_VIOLATION"},
        {STATUS_WMI_GUID_NOT_FOUND, "STATUS_WMI_GUID_NOT_FOUND"},
        {STATUS_DRIVER_UNABLE_TO_LOAD, "STATUS_DRIVER_UNABLE_TO_LOAD"},
    };
    // A linear search of this table; any status not in it prints as hex.
    for (const auto& n : names) {
        if (n.status == status) return n.name;
    }
    return Hex32(static_cast<ULONG>(status));
}

// Copies each wide character into one char, which leaves ASCII names such as service names as they
// are.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::string PowerStateName(POWER_STATE_TYPE type, POWER_STATE state) {
    // The platform's power enums start with an unspecified value before D0 and S0, so one is
    // subtracted: PowerDeviceD0 gives "D0" and PowerDeviceD3 gives "D3".
    if (type == DevicePowerState) return "D" + std::to_string(static_cast<int>(state.DeviceState) - 1);
    return "S" + std::to_string(static_cast<int>(state.SystemState) - 1);
}

// Matched against the rule name before the first ':' of each report line. Lines whose rule matches
// also go into the verdict's list of leaks.
bool IsLeak(const std::string& rule) {
    static const char* const leaks[] = {sim::rule::kPoolLeak,         sim::rule::kIrpLeak,
                                        sim::rule::kThreadIrpLeak,    sim::rule::kDeviceLeak,
                                        sim::rule::kWorkItemLeak,     sim::rule::kErrorLogEntryLeak,
                                        sim::rule::kRegistryHandleLeak, sim::rule::kWmiRegisteredAtDeletion};
    for (const char* leak : leaks) {
        if (rule == leak) return true;
    }
    return false;
}

// serwheel's MouseKind by name; serfive answers 1 for an 'H' alone.
const char* KindName(const std::string& service, int kind) {
    if (service == "serfive") return kind == 1 ? "five-byte mouse" : "no five-byte mouse";
    static const char* const names[] = {"NoMouse",        "TwoButtonMouse", "ThreeButtonMouse",
                                        "BallPointMouse", "WheelMouse",     "ExtendedWheelMouse"};
    // Kinds outside 0 to 5 give "?".
    return kind >= 0 && kind <= 5 ? names[kind] : "?";
}

// What an identification left in the device, as `mousesim identify` shows
// it. The kind is read back from the decoder and button count it
// installed: each kind installs a pair of its own.
struct Identification {
    NTSTATUS status;
    std::string decoder;  // "" for none
    int kind;
    USHORT identifier;
    USHORT buttons;
    sim::SerialFraming port;
};

// Works the installed decoder and button count back into the kind number that KindName takes.
// Example: DecodeWheel with 5 buttons gives 5 (ExtendedWheelMouse) and with any other count gives
// 4. DecodeThreeByte gives 2 with three buttons and 1 otherwise. For serfive only DecodeFiveByte
// counts, as 1.
int KindOf(const std::string& service, const std::string& decoder, USHORT buttons) {
    if (service == "serfive") return decoder == "DecodeFiveByte" ? 1 : 0;
    if (decoder == "DecodeThreeByte") return buttons == 3 ? 2 : 1;
    if (decoder == "DecodeBallPoint") return 3;
    if (decoder == "DecodeWheel") return buttons == 5 ? 5 : 4;
    return 0;  // none, or a C-series mouse
}

// Baud, then word length, parity letter and stop bits: 1200 baud with 7 data bits, no parity and
// one stop bit gives "1200 baud, 7N1". Any stop-bit setting other than one prints as 2.
std::string LineText(const sim::SerialFraming& f) {
    return std::to_string(f.baud) + " baud, " + std::to_string(f.wordLength) +
           (f.parity == NO_PARITY ? "N" : f.parity == EVEN_PARITY ? "E" : f.parity == ODD_PARITY ? "O" : "?") +
           (f.stopBits == STOP_BIT_1 ? "1" : "2");
}

// One run of a plan. The plan, settings and sink are held by reference and must outlive the
// session; RunSession keeps all three alive for the whole call.
class Session {
  public:
    Session(const RunPlan& plan, const RunSettings& settings, const std::function<void(const RunEvent&)>& sink)
        : plan_(plan), settings_(settings), sink_(sink) {}

    RunOutcome Run();

  private:
    void Emit(const RunEvent& event) { sink_(event); }
    // Stamps the kernel's current virtual time, so it needs a current kernel. Handlers that have
    // the simulation's own time for an event overwrite this one.
    RunEvent Event(const std::string& name, const std::string& device, const std::string& text) {
        RunEvent e;
        e.event = name;
        e.device = device;
        e.text = text;
        e.time = sim::Kernel::Current().Now();
        return e;
    }

    void Build();
    void SetRegistry();
    void OnPcEvent(const sim::PcEvent& e);
    void OnErrorLogEntry(const sim::ErrorLogEntry& entry);
    void OnCrossing(const sim::IrpCrossing& c);
    void ReportIdentification(const std::string& mouse, PDEVICE_OBJECT device, NTSTATUS status, const char* after);
    void Play(const ScriptAction& action);
    void PlayAtMouse(const ScriptAction& action);
    // A layer's name in a trace: "com1/serwheel", or the sending thread.
    std::string LayerName(PDEVICE_OBJECT device) const;

    const RunPlan& plan_;
    const RunSettings& settings_;
    const std::function<void(const RunEvent&)>& sink_;
    std::unique_ptr<sim::Pc> pc_;
    RunOutcome outcome_;
    // Counts every PC event of kind Pnp, so that Play can tell whether a Stop, Start or Remove
    // sent anything.
    size_t pnpEvents_ = 0;

    // Requests on their way down, by (IRP, generation): each crossing with
    // its location, waiting for its completion.
    struct Crossing {
        // The location of the call; a completion at the same location pops it.
        int location;
        // Filled in only when tracing.
        std::string from, to;
        sim::IrpCrossing call;
        // An identification runs in the driver for this request.
        bool identifies = false;
        std::string mouse;
        // A fixed label ("start", "first open" or "return to D0") shown in the identify event.
        const char* after = "";
    };
    // Keyed by the IRP pointer and the crossing's generation. Each vector is a stack: calls push
    // as the request goes down, and completions pop from the back.
    std::map<std::pair<PIRP, uint64_t>, std::vector<Crossing>> inFlight_;
};

// The PC locates the device as a mouse and a layer; a device that belongs to no mouse gives "?".
std::string Session::LayerName(PDEVICE_OBJECT device) const {
    auto [mouse, layer] = pc_->Locate(device);
    if (mouse.empty()) return "?";
    return mouse + "/" + layer;
}

// Gathers the Pc's options from the plan and then builds the Pc. The observers are attached only
// once the Pc exists; from then on the session receives every PC event, log entry and request
// crossing.
void Session::Build() {
    sim::Kernel& kernel = sim::Kernel::Current();
    sim::PcOptions options;
    for (const MouseSetup& m : plan_.mice) {
        if (!m.serial) {
            options.ps2 = true;
            sim::ParsePs2MouseKind(m.model, &options.ps2Mouse);
            continue;
        }
        std::string service = ServiceOfDriver(m.driver);
        std::wstring wide(service.begin(), service.end());
        options.serial.push_back({m.name, m.model, wide});
        // A driver containing '/' is an image file to load for its service; any other driver is a
        // built-in one.
        if (m.driver.find('/') != std::string::npos) options.images[wide] = m.driver;
        // The serial drivers carry the event-message table; a driver image
        // of another source registers none.
        if (service == "serwheel" || service == "serfive") {
            kernel.errorLog().RegisterMessageTable(L"\\Driver\\" + wide, SerialMouseMessages,
                                                   SerialMouseMessageCount);
        }
    }
    pc_ = std::make_unique<sim::Pc>(options);
    // The handlers capture this, so they must not outlive the session; both the kernel and the Pc
    // end inside Run.
    pc_->Observe([this](const sim::PcEvent& e) { OnPcEvent(e); });
    kernel.errorLog().Observe([this](const sim::ErrorLogEntry& e) { OnErrorLogEntry(e); });
    kernel.ObserveIrps([this](const sim::IrpCrossing& c) { OnCrossing(c); });
}

// Device settings go to the mouse's hardware key as the Pc reports it, and service settings to the
// Parameters subkey of the service key. Run calls this before PowerOn, so the values are in place
// before the machine powers on.
void Session::SetRegistry() {
    sim::Registry& registry = sim::Kernel::Current().registry();
    for (const RegistrySetting& s : plan_.registry) {
        std::wstring key;
        if (s.key == RegistrySetting::Key::Device) {
            key = pc_->DeviceKeyPath(s.target);
        } else {
            key = sim::Registry::ServiceKeyPath(std::wstring(s.target.begin(), s.target.end())) + L"\\Parameters";
        }
        std::wstring name(s.name.begin(), s.name.end());
        if (s.isString) {
            registry.SetString(key, name, std::wstring(s.text.begin(), s.text.end()));
        } else {
            registry.SetDword(key, name, s.dword);
        }
    }
}

void Session::OnPcEvent(const sim::PcEvent& e) {
    using Kind = sim::PcEvent::Kind;
    switch (e.kind) {
        // Each kind of PnP event gets its own event name and text, and every kind counts towards
        // pnpEvents_.
        case Kind::Pnp: {
            ++pnpEvents_;
            const sim::PnpEvent& p = e.pnp;
            RunEvent out;
            out.time = e.time;
            out.device = e.device;
            switch (p.kind) {
                case sim::PnpEvent::Kind::Request:
                    out.event = "pnp";
                    out.fields = {{"minor", Quoted(sim::PnpMinorName(p.minorFunction))}, {"status", StatusJson(p.status)}};
                    out.text = "pnp     " + sim::PnpMinorName(p.minorFunction) + ": " + StatusText(p.status);
                    break;
                case sim::PnpEvent::Kind::Power: {
                    std::string state = PowerStateName(p.powerType, p.powerState);
                    std::string minor = MinorFunctionName(IRP_MJ_POWER, p.minorFunction);
                    out.event = "power";
                    out.fields = {{"minor", Quoted(minor)}, {"state", Quoted(state)}, {"status", StatusJson(p.status)}};
                    out.text = "power   " + minor + " " + state + ": " + StatusText(p.status);
                    break;
                }
                case sim::PnpEvent::Kind::Removed:
                    out.event = "removed";
                    out.text = "removed: the device is gone";
                    break;
                case sim::PnpEvent::Kind::DriverLoaded:
                    out.event = "loaded";
                    out.fields = {{"driver", Quoted(Narrow(p.service))}, {"status", StatusJson(p.status)}};
                    out.text = "driver " + Narrow(p.service) + " loaded: " + StatusText(p.status);
                    break;
                case sim::PnpEvent::Kind::DriverUnloaded:
                    out.event = "unloaded";
                    out.fields = {{"driver", Quoted(Narrow(p.service))}};
                    out.text = "driver " + Narrow(p.service) + " unloaded";
                    break;
                case sim::PnpEvent::Kind::AddDeviceFailed:
                    out.event = "add-device";
                    out.fields = {{"driver", Quoted(Narrow(p.service))}, {"status", StatusJson(p.status)}};
                    // An empty service means the failure was in the class driver's AddDevice.
                    out.text = "AddDevice of " + (p.service.empty() ? std::string("the class driver") : Narrow(p.service)) +
                               " failed: " + StatusText(p.status);
                    break;
            }
            Emit(out);
            break;
        }
        case Kind::Open:
        case Kind::Close: {
            bool open = e.kind == Kind::Open;
            RunEvent out = Event(open ? "open" : "close", e.device, "");
            out.time = e.time;
            out.fields = {{"status", StatusJson(e.status)}};
            std::string note;
            // nothingSent marks an open or close the Pc handled without sending a request. An open
            // that succeeds this way means a handle was already open, and a failed one means there
            // is no such device. For a close it means no handle was open.
            if (e.nothingSent) {
                note = open ? (NT_SUCCESS(e.status) ? " (the handle is open already)" : " (no such device)")
                            : " (no handle open)";
            }
            out.text = std::string(open ? "open    " : "close   ") + "the input thread's handle: " +
                       StatusText(e.status) + note;
            Emit(out);
            break;
        }
        case Kind::Record: {
            const MOUSE_INPUT_DATA& r = e.record;
            RunEvent out = Event("record", e.device, "");
            out.time = e.time;
            out.fields = {{"UnitId", std::to_string(r.UnitId)},
                          {"Flags", std::to_string(r.Flags)},
                          {"ButtonFlags", std::to_string(r.ButtonFlags)},
                          {"ButtonData", std::to_string(r.ButtonData)},
                          {"RawButtons", std::to_string(r.RawButtons)},
                          {"LastX", std::to_string(r.LastX)},
                          {"LastY", std::to_string(r.LastY)},
                          {"ExtraInformation", std::to_string(r.ExtraInformation)}};
            // Keeps FormatRecord's text from "move" onwards; the event line shows its own time and
            // device.
            std::string text = FormatRecord(r, Format::Text, e.time);
            out.text = "record  " + text.substr(text.find("move"));
            // Only with --plot: the records for each mouse, in the order they arrive, for
            // PlotPaths.
            if (settings_.keepRecords) outcome_.records[e.device].push_back({e.time, r});
            Emit(out);
            break;
        }
        case Kind::DeviceId: {
            RunEvent out = Event("device-id", e.device, "");
            out.time = e.time;
            out.fields = {{"id", std::to_string(e.deviceId)}};
            // Names for device IDs 0, 3 and 4; any other ID reads "no mouse it knows".
            static const std::map<int, std::string> kinds = {{0, "a standard mouse"},
                                                             {3, "a wheel mouse"},
                                                             {4, "a five-button wheel mouse"}};
            auto kind = kinds.find(e.deviceId);
            out.text = "the i8042 port driver settles on device ID " + std::to_string(e.deviceId) + " (" +
                       (kind != kinds.end() ? kind->second : std::string("no mouse it knows")) + ")";
            Emit(out);
            break;
        }
    }
}

void Session::OnErrorLogEntry(const sim::ErrorLogEntry& entry) {
    const IO_ERROR_LOG_PACKET& packet = entry.Packet();
    // The mouse whose device logged the entry, or empty if the device belongs to no mouse.
    std::string mouse = pc_->Locate(static_cast<PDEVICE_OBJECT>(entry.ioObject)).first;
    std::optional<std::string> message = sim::Kernel::Current().errorLog().Message(entry);
    RunEvent out = Event("eventlog", mouse, "");
    out.time = entry.time;
    // The source is the driver name after its last backslash, so "\Driver\serwheel" gives
    // "serwheel". When the driver's table has no message, text is JSON null.
    out.fields = {{"source", Quoted(Narrow(entry.driverName.substr(entry.driverName.rfind(L'\\') + 1)))},
                  {"ErrorCode", StatusJson(packet.ErrorCode)},
                  {"FinalStatus", StatusJson(packet.FinalStatus)},
                  {"size", std::to_string(entry.packet.size())},
                  {"text", message ? Quoted(*message) : "null"}};
    std::string shown = message ? *message : "";
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    out.text = "event log: ErrorCode " + Hex32(static_cast<ULONG>(packet.ErrorCode)) + ", FinalStatus " +
               Hex32(static_cast<ULONG>(packet.FinalStatus)) + ", " + std::to_string(entry.packet.size()) +
               " bytes; " + (message ? "\"" + shown + "\"" : "no message in the driver's table");
    Emit(out);
}

void Session::ReportIdentification(const std::string& mouse, PDEVICE_OBJECT device, NTSTATUS status,
                                   const char* after) {
    // Reads the extension as the DeviceState used by serwheel and serfive. OnCrossing marks
    // identifications only for devices whose layer is one of those two drivers. This runs at the
    // completion, so it shows what the identification left behind.
    const DeviceState& state = *static_cast<const DeviceState*>(device->DeviceExtension);
    const MouseSetup* setup = plan_.Find(mouse);
    std::string service = ServiceOfDriver(setup->driver);
    // The name of the installed decoder routine, or "" when none is installed. The kind is worked
    // back from it.
    std::string decoder = RoutineName(reinterpret_cast<const void*>(state.Decoder));
    int kind = KindOf(service, decoder, state.Attributes.NumberOfButtons);
    sim::SerialFraming port = pc_->SerialPortOf(mouse)->Framing();
    RunEvent out = Event("identify", mouse, "");
    std::ostringstream result;
    // The result object is written by hand; "line" holds the stop bits, parity and word length as
    // numbers, in that order.
    result << "{\"status\":" << StatusJson(status) << ",\"kind\":" << kind
           << ",\"decoder\":" << (decoder.empty() ? "null" : Quoted(decoder))
           << ",\"MouseIdentifier\":" << state.Attributes.MouseIdentifier
           << ",\"NumberOfButtons\":" << state.Attributes.NumberOfButtons << ",\"baud\":" << port.baud
           << ",\"line\":[" << int(port.stopBits) << "," << int(port.parity) << "," << int(port.wordLength) << "]}";
    out.fields = {{"after", Quoted(after)}, {"result", result.str()}};
    // Reported as a mouse only when the request succeeded and a decoder is installed; otherwise
    // only the status is shown.
    if (status == STATUS_SUCCESS && !decoder.empty()) {
        char identifier[8];
        std::snprintf(identifier, sizeof(identifier), "0x%04X", state.Attributes.MouseIdentifier);
        out.text = std::string("identify after the ") + after + ": " + KindName(service, kind) + " (kind " +
                   std::to_string(kind) + "), " + decoder + ", " + std::to_string(state.Attributes.NumberOfButtons) +
                   " buttons, MouseIdentifier " + identifier + ", port at " + LineText(port);
    } else {
        out.text = std::string("identify after the ") + after + ": no mouse found, " + StatusText(status);
    }
    Emit(out);
}

void Session::OnCrossing(const sim::IrpCrossing& c) {
    // Without --trace only PnP, create and power requests are followed, because those three are
    // the ones that can start an identification.
    bool interesting = settings_.trace || c.majorFunction == IRP_MJ_PNP || c.majorFunction == IRP_MJ_CREATE ||
                       c.majorFunction == IRP_MJ_POWER;
    if (!interesting) return;
    auto key = std::make_pair(c.irp, c.generation);
    if (c.kind == sim::IrpCrossing::Kind::Call) {
        Crossing crossing;
        crossing.location = c.location;
        crossing.call = c;
        // Identification runs at every start, every first open and every
        // return to D0 of a serial mouse's device.
        auto [mouse, layer] = pc_->Locate(c.to);
        const MouseSetup* setup = plan_.Find(mouse);
        // Only a serial mouse's own driver layer counts, and only when that layer is serwheel or
        // serfive, whose extension ReportIdentification reads.
        if (setup != nullptr && setup->serial && layer == ServiceOfDriver(setup->driver) &&
            (layer == "serwheel" || layer == "serfive")) {
            const DeviceState& state = *static_cast<const DeviceState*>(c.to->DeviceExtension);
            crossing.mouse = mouse;
            // These are decided on the way down, before the driver has handled this request, so
            // OpenCount and PowerState show the device as it was. An open counts as first when no
            // handle is open yet, and a set-power to D0 counts only when the device is in another
            // state.
            if (c.majorFunction == IRP_MJ_PNP && c.minorFunction == IRP_MN_START_DEVICE) {
                crossing.identifies = true;
                crossing.after = "start";
            } else if (c.majorFunction == IRP_MJ_CREATE && state.OpenCount == 0) {
                crossing.identifies = true;
                crossing.after = "first open";
            } else if (c.majorFunction == IRP_MJ_POWER && c.minorFunction == IRP_MN_SET_POWER &&
                       c.powerType == DevicePowerState && c.powerState.DeviceState == PowerDeviceD0 &&
                       state.PowerState != PowerDeviceD0) {
                crossing.identifies = true;
                crossing.after = "return to D0";
            }
        }
        if (settings_.trace) {
            crossing.to = LayerName(c.to);
            if (c.from != nullptr) {
                crossing.from = LayerName(c.from);
            } else if (c.to->AttachedDevice != nullptr) {
                // A request of its own: a driver sends those to the device
                // it is attached to.
                crossing.from = LayerName(c.to->AttachedDevice);
            } else {
                // There is no device above, so the request came from a thread, shown by the name
                // the kernel gives it.
                crossing.from = sim::Kernel::Current().CurrentThreadName();
            }
        }
        // Untraced crossings that identify nothing are not kept, so their completions find no
        // entry below.
        if (settings_.trace || crossing.identifies) inFlight_[key].push_back(std::move(crossing));
        return;
    }
    auto found = inFlight_.find(key);
    if (found == inFlight_.end()) return;
    std::vector<Crossing>& open = found->second;
    // A location skipped by its owner carries two crossings: the inner one
    // comes back first.
    while (!open.empty() && open.back().location == c.location) {
        Crossing crossing = std::move(open.back());
        open.pop_back();
        if (settings_.trace) {
            const sim::IrpCrossing& call = crossing.call;
            RunEvent out = Event("irp", "", "");
            out.time = c.time;
            std::string major = MajorFunctionName(call.majorFunction);
            std::string detail;
            // Control requests are shown by their control code, all others by their minor
            // function.
            if (call.majorFunction == IRP_MJ_DEVICE_CONTROL || call.majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
                detail = ControlCodeName(call.majorFunction, call.ioControlCode);
                out.fields = {{"from", Quoted(crossing.from)}, {"to", Quoted(crossing.to)}, {"major", Quoted(major)},
                              {"ioctl", Quoted(detail)}};
            } else {
                detail = MinorFunctionName(call.majorFunction, call.minorFunction);
                out.fields = {{"from", Quoted(crossing.from)}, {"to", Quoted(crossing.to)}, {"major", Quoted(major)},
                              {"minor", detail.empty() ? "null" : Quoted(detail)}};
                // IRP_MN_SET_POWER and the minors above it, IRP_MN_QUERY_POWER among them, carry a
                // power state. That state is added to both the fields and the text.
                if (call.majorFunction == IRP_MJ_POWER && call.minorFunction >= IRP_MN_SET_POWER) {
                    std::string state = PowerStateName(call.powerType, call.powerState);
                    out.fields.push_back({"state", Quoted(state)});
                    detail += " " + state;
                }
            }
            out.fields.push_back({"status", StatusJson(c.status)});
            out.fields.push_back({"sent_ms", FormatMilliseconds(call.time)});
            out.text = "irp     " + crossing.from + " -> " + crossing.to + "  " + major +
                       (detail.empty() ? "" : " " + detail) + ": " + StatusText(c.status) + " (sent at " +
                       FormatMilliseconds(call.time) + " ms)";
            Emit(out);
        }
        // The identify event follows the request's irp line and carries the completion's status.
        if (crossing.identifies) ReportIdentification(crossing.mouse, c.to, c.status, crossing.after);
    }
    // An emptied stack is dropped, so inFlight_ holds only requests still under way.
    if (open.empty()) inFlight_.erase(found);
}

// Each hand action is followed by a wait of kHandStep, so the events are spaced out in virtual
// time. For plans from ParseScript the values lie within ±100000, so the casts to int keep them.
void Session::PlayAtMouse(const ScriptAction& a) {
    // In the same order as the plan's button indices, so index 0 is Left and index 4 is Button5.
    static const sim::MouseButton kButtons[] = {sim::MouseButton::Left, sim::MouseButton::Right,
                                                sim::MouseButton::Middle, sim::MouseButton::Button4,
                                                sim::MouseButton::Button5};
    using Kind = ScriptAction::Kind;
    // Serial mice take a MouseButton, while PS/2 mice take the button index itself. A device that
    // is neither does nothing but still waits.
    if (sim::SerialMouse* mouse = pc_->SerialMouseOf(a.device)) {
        switch (a.kind) {
            case Kind::Move: mouse->Move(static_cast<int>(a.a), static_cast<int>(a.b)); break;
            case Kind::Press: mouse->Press(kButtons[a.a]); break;
            case Kind::Release: mouse->Release(kButtons[a.a]); break;
            case Kind::Wheel: mouse->Wheel(static_cast<int>(a.a)); break;
            default: break;
        }
    } else if (sim::Ps2Mouse* mouse = pc_->Ps2MouseOf(a.device)) {
        switch (a.kind) {
            case Kind::Move: mouse->Move(static_cast<int>(a.a), static_cast<int>(a.b)); break;
            case Kind::Press: mouse->Press(static_cast<int>(a.a)); break;
            case Kind::Release: mouse->Release(static_cast<int>(a.a)); break;
            case Kind::Wheel: mouse->Wheel(static_cast<int>(a.a)); break;
            default: break;
        }
    }
    pc_->Wait(kHandStep);
}

void Session::Play(const ScriptAction& a) {
    using Kind = ScriptAction::Kind;
    // Every action is announced before it runs, with its line number and text.
    RunEvent action = Event("action", a.device, "");
    action.fields = {{"line", std::to_string(a.line)}, {"text", Quoted(a.text)}};
    action.text = "script line " + std::to_string(a.line) + ": " + a.text;
    Emit(action);
    size_t pnpBefore = pnpEvents_;
    // Stop, start and remove each return a status. If no PnP event arrived during the action, that
    // status is reported as a refusal, with a reason added for an invalid device state or a
    // missing device.
    auto refusedIfSilent = [&](NTSTATUS status) {
        if (pnpEvents_ != pnpBefore) return;
        RunEvent out = Event("refused", a.device, "");
        out.fields = {{"action", Quoted(VerbOf(a.kind))}, {"status", StatusJson(status)}};
        out.text = std::string(VerbOf(a.kind)) + ": nothing sent, " + StatusText(status) +
                   (status == STATUS_INVALID_DEVICE_STATE
                        ? (a.kind == Kind::Start ? " (the device is not stopped)" : " (the device is not started)")
                        : status == STATUS_NO_SUCH_DEVICE ? " (the device is gone)" : "");
        Emit(out);
    };
    switch (a.kind) {
        case Kind::Move:
        case Kind::Press:
        case Kind::Release:
        case Kind::Wheel:
            PlayAtMouse(a);
            break;
        case Kind::Unplug:
            // After an unplug the PC waits a hand step and then waits until it is idle, so
            // whatever the unplug started is done before the next line.
            pc_->Unplug(a.device);
            pc_->Wait(kHandStep);
            pc_->WaitIdle();
            break;
        case Kind::Plug:
            pc_->Plug(a.device);
            break;
        case Kind::Wait:
            pc_->Wait(sim::Milliseconds(a.a));
            break;
        case Kind::Open:
            pc_->Open(a.device);
            break;
        case Kind::Close:
            pc_->Close(a.device);
            break;
        case Kind::Sleep:
            pc_->Sleep();
            break;
        case Kind::Resume:
            pc_->Resume();
            break;
        case Kind::Stop:
            refusedIfSilent(pc_->Stop(a.device));
            break;
        case Kind::Start:
            refusedIfSilent(pc_->Start(a.device));
            break;
        case Kind::Remove:
            refusedIfSilent(pc_->Remove(a.device));
            break;
        case Kind::Wmi: {
            sim::WmiBlock block = pc_->QueryPortInformation(a.device);
            RunEvent out = Event("wmi", a.device, "");
            std::string values = "null";
            std::string text = "wmi     port information: " + StatusText(block.status);
            // The block is read only when the query succeeded and the block holds five ULONGs;
            // memcpy copies them out whatever the buffer's alignment. Otherwise the block is JSON
            // null and the text shows only the status.
            if (NT_SUCCESS(block.status) && block.data.size() >= 5 * sizeof(ULONG)) {
                ULONG fields[5];
                std::memcpy(fields, block.data.data(), sizeof(fields));
                values = "[" + std::to_string(fields[0]) + "," + std::to_string(fields[1]) + "," +
                         std::to_string(fields[2]) + "," + std::to_string(fields[3]) + "," +
                         std::to_string(fields[4]) + "]";
                text = "wmi     port information: ConnectorType " + std::to_string(fields[0]) + ", DataQueueSize " +
                       std::to_string(fields[1]) + ", ErrorCount " + std::to_string(fields[2]) + ", Buttons " +
                       std::to_string(fields[3]) + ", HardwareType " + std::to_string(fields[4]);
            }
            out.fields = {{"status", StatusJson(block.status)}, {"block", values}};
            out.text = text;
            Emit(out);
            break;
        }
        case Kind::Attributes: {
            // Zeroed first, although it is read only when the query succeeds.
            MOUSE_ATTRIBUTES attributes{};
            NTSTATUS status = pc_->QueryAttributes(a.device, &attributes);
            RunEvent out = Event("attributes", a.device, "");
            out.fields = {{"status", StatusJson(status)}};
            out.text = "attributes: " + StatusText(status);
            if (NT_SUCCESS(status)) {
                out.fields.push_back({"MouseIdentifier", std::to_string(attributes.MouseIdentifier)});
                out.fields.push_back({"NumberOfButtons", std::to_string(attributes.NumberOfButtons)});
                out.fields.push_back({"SampleRate", std::to_string(attributes.SampleRate)});
                out.fields.push_back({"InputDataQueueLength", std::to_string(attributes.InputDataQueueLength)});
                out.text = "attributes: MouseIdentifier " + std::to_string(attributes.MouseIdentifier) +
                           ", NumberOfButtons " + std::to_string(attributes.NumberOfButtons) + ", SampleRate " +
                           std::to_string(attributes.SampleRate) + ", InputDataQueueLength " +
                           std::to_string(attributes.InputDataQueueLength);
            }
            Emit(out);
            break;
        }
    }
}

RunOutcome Session::Run() {
    // The kernel is local to Run, so everything that uses Kernel::Current, Event and the handlers
    // included, must finish before Run returns.
    sim::KernelOptions options;
    options.seed = settings_.seed;
    // Failures are collected from Shutdown's report below rather than printed to stderr.
    options.reportToStderr = false;
    sim::Kernel kernel(options);
    std::string stopped;
    // A bug check ends the script at the action that caused it, and the rule it names is kept.
    try {
        Build();
        SetRegistry();
        pc_->PowerOn();
        for (const ScriptAction& action : plan_.script) Play(action);
        pc_->Wait(kSettleTime);
        pc_->ShutDown();
    } catch (const sim::BugCheck& bugCheck) {
        stopped = bugCheck.rule();
    }
    outcome_.virtualTime = kernel.Now();
    // On a normal run the Pc is released before the kernel's final shutdown.
    if (stopped.empty()) {
        pc_.reset();
    } else {
        // The machine stopped: its threads end before the models go.
        kernel.Shutdown();
        pc_.reset();
    }
    // The report has one "RULE: detail" line per failure, and each line becomes a failure. Lines
    // whose rule is a leak rule are also listed as leaks. The first line's rule becomes the
    // verdict and sets exit status 1; a first line "X: detail" makes the verdict X.
    std::string report = kernel.Shutdown();
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        outcome_.failures.push_back(line);
        std::string rule = line.substr(0, line.find(':'));
        if (IsLeak(rule)) outcome_.leaks.push_back(line);
    }
    if (!outcome_.failures.empty()) {
        outcome_.exitStatus = 1;
        outcome_.verdict = outcome_.failures[0].substr(0, outcome_.failures[0].find(':'));
    }
    RunEvent verdict;
    verdict.event = "verifier";
    verdict.time = outcome_.virtualTime;
    std::string leaks = "[";
    // A JSON array of the quoted leak lines, [] when there are none.
    for (size_t i = 0; i < outcome_.leaks.size(); ++i) leaks += (i ? "," : "") + Quoted(outcome_.leaks[i]);
    leaks += "]";
    verdict.fields = {{"verdict", Quoted(outcome_.verdict)}, {"leaks", leaks}};
    if (!outcome_.failures.empty()) verdict.fields.push_back({"detail", Quoted(outcome_.failures[0])});
    verdict.text = "verifier: " + outcome_.verdict;
    for (const std::string& f : outcome_.failures) verdict.text += "\n  " + f;
    // The verifier event reaches the sink after every other event of the run.
    sink_(verdict);
    return outcome_;
}

}  // namespace

RunOutcome RunSession(const RunPlan& plan, const RunSettings& settings,
                      const std::function<void(const RunEvent&)>& sink) {
    // The session, and with it the references to the plan, settings and sink, lasts only for this
    // call.
    Session session(plan, settings, sink);
    return session.Run();
}

}  // namespace mousesim
