// The serial driver's registry configuration: values of every type and
// size, under the three names it reads and under others, in the driver's
// "Parameters" key, in the device's hardware key and in keys beside them,
// read the way a device start reads them, with the keys, the kept service
// key path, the query table and the registry queries present or failing.
// The attributes and wait mask it settles on are checked against the rules
// of the configuration: a REG_DWORD in the device key, else one in
// "Parameters", else the default; anything else counts as missing.
//
// Input: a byte for the schedule's seed; a setup byte (bit 0 "Parameters"
// exists, bit 1 the hardware key opens, bit 2 the service key path was
// kept, bits 3-5 a failure: the query table, the path buffer, the first or
// the second query at an entry that follows); the wait mask an earlier
// start left; then values until the input ends: key, name, type, length,
// data.
#include <cstring>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include "fuzz/harness/fuzz_support.h"
#include "tests/support/serial_frame.h"

namespace {

const char kTarget[] = "serial registry";

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what); }

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

enum Key { Parameters, DeviceKey, ServiceKey, Beside, KeyCount };

enum Failure { NoFailure, TableFails, PathFails, FirstQueryFails, SecondQueryFails };

struct Setup {
    bool parametersExists;
    bool deviceKeyOpens;
    bool pathKept;
    Failure failure;
    int failingEntry;
    ULONG earlierMask;
};

// A value as a key holds it, last one set by name.
struct Value {
    ULONG type;
    std::vector<UCHAR> data;
};
using KeyValues = std::map<std::wstring, Value>;  // by lower-case name

// What the configuration rules make of the keys.
struct Settled {
    ULONG buttons = 2;
    ULONG sampleRate = 40;
    ULONG waitEventMask = 0;
};

bool DwordOf(const KeyValues& key, const wchar_t* name, ULONG* value) {
    auto it = key.find(Lower(name));
    if (it == key.end() || it->second.type != REG_DWORD || it->second.data.size() != sizeof(ULONG)) return false;
    std::memcpy(value, it->second.data.data(), sizeof(ULONG));
    return true;
}

Settled Expected(const Setup& s, const KeyValues keys[KeyCount]) {
    Settled out;
    out.waitEventMask = s.earlierMask;
    if (s.failure == TableFails) return Settled{};
    bool queryFailed = false;
    int query = 0;
    // Reads entries in order until the failing one, if this query fails.
    auto read = [&](const KeyValues& key, const wchar_t* const* names, ULONG* const* targets, int count) {
        ++query;
        bool fails = (s.failure == FirstQueryFails && query == 1) || (s.failure == SecondQueryFails && query == 2);
        for (int i = 0; i < count; ++i) {
            if (fails && i == s.failingEntry) {
                queryFailed = true;
                return;
            }
            DwordOf(key, names[i], targets[i]);
        }
    };
    if (s.pathKept) {
        if (s.failure == PathFails) {
            queryFailed = true;
        } else if (s.parametersExists) {
            // A missing optional key is no query of its values.
            const wchar_t* names[] = {L"NumberOfButtons", L"SampleRate"};
            ULONG* targets[] = {&out.buttons, &out.sampleRate};
            read(keys[Parameters], names, targets, 2);
        }
    }
    if (s.deviceKeyOpens) {
        queryFailed = false;  // the last query's status decides
        ULONG mask = 0;
        const wchar_t* names[] = {L"NumberOfButtons", L"SampleRate", L"WaitEventMask"};
        ULONG* targets[] = {&out.buttons, &out.sampleRate, &mask};
        read(keys[DeviceKey], names, targets, 3);
        out.waitEventMask = mask;
    }
    if (queryFailed) out.waitEventMask = 0;
    return out;
}

std::wstring PickName(FuzzInput& in) {
    static const wchar_t* const kNames[] = {
        L"NumberOfButtons", L"SampleRate",     L"WaitEventMask", L"numberofbuttons", L"SAMPLERATE",
        L"waitEventmask",   L"NumberOfButton", L"SampleRateX",   L"WaitEventMask ",  L"",
        L"Parameters"};
    uint8_t selector = in.Byte();
    if (selector < 0xE0) return kNames[selector % (sizeof(kNames) / sizeof(kNames[0]))];
    std::wstring name;
    for (size_t n = in.Byte() % 24; n > 0; --n) name.push_back(static_cast<wchar_t>(0x20 + in.Byte() % 0x5F));
    return name;
}

ULONG PickType(FuzzInput& in) {
    static const ULONG kTypes[] = {REG_DWORD,        REG_DWORD,    REG_SZ,    REG_EXPAND_SZ,        REG_BINARY,
                                   REG_NONE,         REG_MULTI_SZ, REG_QWORD, REG_DWORD_BIG_ENDIAN, REG_LINK,
                                   REG_RESOURCE_LIST};
    uint8_t selector = in.Byte();
    if (selector < 0xF0) return kTypes[selector % (sizeof(kTypes) / sizeof(kTypes[0]))];
    return in.U32();
}

void Run(FuzzInput& in) {
    sim::Kernel& kernel = sim::Kernel::Current();
    SerialFrameStack stack;
    sim::Registry& registry = kernel.registry();
    DeviceState& state = stack.state();

    uint8_t setupByte = in.Byte();
    Setup setup;
    setup.parametersExists = (setupByte & 1) != 0;
    setup.deviceKeyOpens = (setupByte & 2) != 0;
    setup.pathKept = (setupByte & 4) != 0;
    setup.failure = static_cast<Failure>(((setupByte >> 3) & 7) % 5);
    setup.failingEntry = in.Byte() % 4;
    setup.earlierMask = in.U32();

    const std::wstring service = sim::Registry::ServiceKeyPath(kServiceName);
    const std::wstring paths[KeyCount] = {service + L"\\Parameters", registry.DeviceKeyPath(state.PhysicalDevice),
                                          service, service + L"\\ParametersX"};
    registry.CreateKey(service);
    if (setup.parametersExists) registry.CreateKey(paths[Parameters]);
    KeyValues keys[KeyCount];
    for (int i = 0; i < 16 && !in.Empty(); ++i) {
        Key key = static_cast<Key>(in.Choose(KeyCount));
        std::wstring name = PickName(in);
        ULONG type = PickType(in);
        ULONG length = in.Length();
        std::vector<UCHAR> data = in.Bytes(length);
        data.resize(length);
        if (key == Parameters && !setup.parametersExists) continue;
        registry.SetValue(paths[key], name, type, data.data(), data.size());
        keys[key][Lower(name)] = Value{type, data};
    }

    auto* path = static_cast<PUNICODE_STRING>(IoGetDriverObjectExtension(stack.driver(), SERVICE_KEY_PATH_CLIENT_ID));
    UNICODE_STRING kept = *path;
    if (!setup.pathKept) *path = UNICODE_STRING{0, 0, nullptr};

    // Twice, as two starts would: the first under the failure chosen, the
    // second with none, which must not see anything of the first.
    for (int start = 0; start < 2; ++start) {
        if (start == 1) setup.failure = NoFailure;
        HANDLE deviceKey = nullptr;
        if (setup.deviceKeyOpens && !NT_SUCCESS(IoOpenDeviceRegistryKey(state.PhysicalDevice, PLUGPLAY_REGKEY_DEVICE,
                                                                        STANDARD_RIGHTS_READ, &deviceKey))) {
            Fail("the hardware key did not open");
        }
        state.WaitEventMask = setup.earlierMask;
        switch (setup.failure) {
            case TableFails:
                kernel.FailNth(sim::FaultSite::Pool, 1);
                break;
            case PathFails:
                kernel.FailNth(sim::FaultSite::Pool, 2);
                break;
            case FirstQueryFails:
                registry.FailNthQuery(1, STATUS_INSUFFICIENT_RESOURCES, setup.failingEntry);
                break;
            case SecondQueryFails:
                registry.FailNthQuery(2, STATUS_INSUFFICIENT_RESOURCES, setup.failingEntry);
                break;
            default:
                break;
        }
        ReadConfiguration(&state, deviceKey);
        kernel.ClearFaults();
        registry.FailNthQuery(0, STATUS_SUCCESS);
        if (deviceKey != nullptr) ZwClose(deviceKey);

        Settled expected = Expected(setup, keys);
        if (state.Attributes.NumberOfButtons != static_cast<USHORT>(expected.buttons) ||
            state.Attributes.SampleRate != static_cast<USHORT>(expected.sampleRate) ||
            state.WaitEventMask != expected.waitEventMask) {
            Fail("start " + std::to_string(start + 1) + " settled on buttons " +
                 std::to_string(state.Attributes.NumberOfButtons) + ", sample rate " +
                 std::to_string(state.Attributes.SampleRate) + ", wait mask " + std::to_string(state.WaitEventMask) +
                 "; expected " + std::to_string(static_cast<USHORT>(expected.buttons)) + ", " +
                 std::to_string(static_cast<USHORT>(expected.sampleRate)) + ", " +
                 std::to_string(expected.waitEventMask));
        }
    }
    *path = kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    uint64_t seed = in.Byte();
    RunOnFreshKernel(kTarget, seed, [&](sim::Kernel&) { Run(in); });
    return 0;
}
