// WMI requests to a serial mouse device, as the WMI service could send
// them: every minor function, for this provider or another one of the
// stack, for the port-information block, another block the device lists or
// a block it does not know, with any buffer size and the WNODE fields the
// service fills (instance index, data offset within the buffer, data size).
// They travel the real way: to the top of the device stack, through the
// device's system-control routine and the simulated WMI library to the
// port-information callbacks.
//
// Every answer is checked against the WMI contract: data, or a WNODE_TOO_SMALL
// whose size then serves when the service asks again; refusals that leave
// the buffer as it was; requests for others passed down untouched.
//
// Input: a byte for the schedule's seed; a setup byte (bit 0: the device
// lists a second block, bits 1-2 the identified mouse) and the button
// count; then requests until the input ends: minor, provider, block,
// whether a registration request is an update, buffer size, instance index,
// data offset, data size, item.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/harness/fuzz_support.h"
#include "sim/wmi.h"
#include "tests/support/serial_frame.h"

namespace {

const char kTarget[] = "serial WMI";

[[noreturn]] void Fail(const std::string& what) { FuzzFailure(kTarget, what); }

const GUID kOtherBlock = {0x4731F89D, 0x71CB, 0x11D1, {0xA5, 0x2C, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};

constexpr UCHAR kFill = 0xCC;

// Copies a T out of the buffer at the given byte offset; a field that does not fit wholly reads as
// zero, so for a 10-byte buffer a ULONG at offset 8 comes back 0.
template <typename T>
T Read(const std::vector<UCHAR>& buffer, size_t offset) {
    T value{};
    // Going through memcpy lets a field sit at any offset, aligned or not.
    if (offset + sizeof(T) <= buffer.size()) std::memcpy(&value, buffer.data() + offset, sizeof(T));
    return value;
}

template <typename T>
void Write(std::vector<UCHAR>& buffer, size_t offset, T value) {
    // A field that does not fit wholly is dropped, so a buffer shorter than a WNODE's fixed part
    // carries only the fields that fit.
    if (offset + sizeof(T) <= buffer.size()) std::memcpy(buffer.data() + offset, &value, sizeof(T));
}

// Where a WNODE of the request's kind keeps its data offset and data size,
// and where its fixed part ends.
struct Layout {
    // Each member is a byte offset from the start of the buffer.
    size_t dataOffsetField;
    size_t dataSizeField;
    size_t instanceField;
    size_t headerEnd;
};

// Only the minors whose WNODE names an instance and a data block get a layout; query-all-data,
// registration and the control minors return false, and Next then writes only BufferSize and Guid.
bool LayoutOf(UCHAR minor, Layout* layout) {
    switch (minor) {
        case IRP_MN_QUERY_SINGLE_INSTANCE:
        case IRP_MN_CHANGE_SINGLE_INSTANCE:
            *layout = {offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset), offsetof(WNODE_SINGLE_INSTANCE, SizeDataBlock),
                       offsetof(WNODE_SINGLE_INSTANCE, InstanceIndex), offsetof(WNODE_SINGLE_INSTANCE, VariableData)};
            return true;
        case IRP_MN_CHANGE_SINGLE_ITEM:
            *layout = {offsetof(WNODE_SINGLE_ITEM, DataBlockOffset), offsetof(WNODE_SINGLE_ITEM, SizeDataItem),
                       offsetof(WNODE_SINGLE_ITEM, InstanceIndex), offsetof(WNODE_SINGLE_ITEM, VariableData)};
            return true;
        case IRP_MN_EXECUTE_METHOD:
            *layout = {offsetof(WNODE_METHOD_ITEM, DataBlockOffset), offsetof(WNODE_METHOD_ITEM, SizeDataBlock),
                       offsetof(WNODE_METHOD_ITEM, InstanceIndex), offsetof(WNODE_METHOD_ITEM, VariableData)};
            return true;
        default:
            return false;
    }
}

// The data offset of a WNODE_ALL_DATA as the WMI library lays out one
// instance: behind its offset and length, on an eight-byte boundary.
constexpr ULONG kAllDataOffset =
    (offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) + sizeof(OFFSETINSTANCEDATAANDLENGTH) + 7) & ~7u;

// The buffer is what goes out; One keeps a copy of it to compare the reply against.
struct Request {
    UCHAR minor;
    ULONG_PTR providerId;
    GUID guid;
    bool reginfoUpdate;
    std::vector<UCHAR> buffer;
};

// Session: one fuzz input's device stack and its stream of requests; in_ is consumed in order by
// the constructor and then by Next.
class Session {
  public:
    Session(FuzzInput& in) : in_(in) {
        uint8_t setup = in_.Byte();
        static const USHORT kIdentifiers[] = {0, MOUSE_SERIAL_HARDWARE, BALLPOINT_SERIAL_HARDWARE,
                                              WHEELMOUSE_SERIAL_HARDWARE};
        DeviceState& state = stack_.state();
        // Bits 1-2 pick one of four entries; setup 0x05, for example, lists the second block and
        // gives (5 >> 1) & 3 = 2, the ballpoint, while entry 0 is no identified mouse.
        state.Attributes.MouseIdentifier = kIdentifiers[(setup >> 1) & 3];
        // The remainder keeps the button count between 0 and 5.
        state.Attributes.NumberOfButtons = in_.Byte() % 6;
        FillPortInfoWmiContext(&state.WmiContext);
        // The second block replaces the guid list that FillPortInfoWmiContext set up.
        if (setup & 1) {
            // A second block: the way to hand the callbacks a GuidIndex of 1.
            guids_[0] = PortInfoGuidList[0];
            // The other block with one instance and no flags.
            guids_[1] = {&kOtherBlock, 1, 0};
            // guids_ is a member, so the list the context points to lasts as long as the session.
            state.WmiContext.GuidList = guids_;
            state.WmiContext.GuidCount = 2;
        }
        // AddMouseDevice registered the device; the library reads the
        // context at every request, so the second block counts from now on.
    }

    void Run() {
        // At most 24 requests per input; fewer when the input runs out first.
        for (int step = 0; step < 24 && !in_.Empty(); ++step) One();
    }

  private:
    Request Next() {
        Request r;
        uint8_t minor = in_.Byte();
        // Bytes below 0xE0 fold onto minors 0 to 9, the WMI minors up to IRP_MN_EXECUTE_METHOD
        // (0x17 gives 3, IRP_MN_CHANGE_SINGLE_ITEM); bytes from 0xE0 up stay as they are, minors
        // outside that range.
        r.minor = minor < 0xE0 ? minor % 10 : minor;
        DeviceState& state = stack_.state();
        // Five of the eight choices address the device itself; the others name its physical
        // device, the mouse class device above it, or an arbitrary odd number.
        switch (in_.Choose(8)) {
            case 5:
                r.providerId = reinterpret_cast<ULONG_PTR>(state.PhysicalDevice);
                break;
            case 6:
                r.providerId = reinterpret_cast<ULONG_PTR>(stack_.mouseClass().Device());
                break;
            case 7:
                // The low bit set makes the value odd, so it differs from a device object's
                // aligned address.
                r.providerId = in_.U32() | 1;
                break;
            default:
                r.providerId = reinterpret_cast<ULONG_PTR>(state.Self);
                break;
        }
        // Half the choices name the port-information block, one names the other block and one
        // takes sixteen bytes from the input.
        switch (in_.Choose(4)) {
            case 2:
                r.guid = kOtherBlock;
                break;
            case 3: {
                std::vector<UCHAR> bytes = in_.Bytes(sizeof(GUID));
                // Pads with zeros when the input held fewer than sixteen bytes.
                bytes.resize(sizeof(GUID));
                std::memcpy(&r.guid, bytes.data(), sizeof(GUID));
                break;
            }
            default:
                r.guid = PortInfoGuid;
                break;
        }
        r.reginfoUpdate = in_.Flag();
        ULONG size = in_.Length();
        uint8_t instance = in_.Byte();
        // Most bytes give index 0, 1 or 2, and only 0 counts as the device's instance in the
        // checks; bytes from 0xF0 up take a full 32-bit index.
        ULONG instanceIndex = instance < 0xF0 ? instance % 3 : in_.U32();
        ULONG dataOffset = in_.U16();
        ULONG dataSize = in_.U16();
        // Read for every request, used only as the ItemId of a single-item change.
        ULONG item = in_.Byte();

        // The buffer as the service hands it over: its fixed part filled in,
        // the rest as it comes.
        r.buffer.assign(size, kFill);
        Write<ULONG>(r.buffer, offsetof(WNODE_HEADER, BufferSize), size);
        Write<GUID>(r.buffer, offsetof(WNODE_HEADER, Guid), r.guid);
        Layout layout;
        // Offset, size and instance go in only when the fixed part fits; a shorter buffer leaves
        // them as kFill bytes.
        if (LayoutOf(r.minor, &layout) && size >= layout.headerEnd) {
            // The service puts the data behind the WNODE's fixed part.
            ULONG room = size - static_cast<ULONG>(layout.headerEnd);
            // The offset lands between the end of the fixed part and the end of the buffer, both
            // included: with 20 bytes of room and dataOffset 50, 50 % 21 gives headerEnd + 8; with
            // no room it is headerEnd, the buffer's end. The data size is left unbounded, so it
            // may run past the buffer.
            ULONG offset = static_cast<ULONG>(layout.headerEnd) + (room == 0 ? 0 : dataOffset % (room + 1));
            Write<ULONG>(r.buffer, layout.dataOffsetField, offset);
            Write<ULONG>(r.buffer, layout.dataSizeField, dataSize);
            Write<ULONG>(r.buffer, layout.instanceField, instanceIndex);
            if (r.minor == IRP_MN_CHANGE_SINGLE_ITEM) Write<ULONG>(r.buffer, offsetof(WNODE_SINGLE_ITEM, ItemId), item);
        }
        return r;
    }

    sim::WmiReply Send(Request& r) {
        GUID path = r.guid;
        // For registration the data path carries the action, 1 for an update or WMIREGISTER; for
        // the other minors it points to a local copy of the GUID.
        PVOID dataPath = r.minor == IRP_MN_REGINFO ? reinterpret_cast<PVOID>(r.reginfoUpdate ? 1 : WMIREGISTER) : &path;
        return sim::SendWmiRequest(stack_.state().Self, r.minor, dataPath, r.buffer, r.providerId);
    }

    // The port-information block the device should report, built from the same attributes the
    // session set: the ballpoint maps to a track ball and every other identifier, 0 and the wheel
    // mouse included, to a standard mouse.
    std::vector<UCHAR> ExpectedBlock() {
        const MOUSE_ATTRIBUTES& a = stack_.state().Attributes;
        ULONG hardware = a.MouseIdentifier == BALLPOINT_SERIAL_HARDWARE ? PORT_INFO_HARDWARE_TRACK_BALL
                                                                        : PORT_INFO_HARDWARE_STANDARD_MOUSE;
        PortInfoBlock block = {PORT_INFO_CONNECTOR_SERIAL, a.InputDataQueueLength, 0, a.NumberOfButtons, hardware};
        auto* bytes = reinterpret_cast<const UCHAR*>(&block);
        return std::vector<UCHAR>(bytes, bytes + sizeof(block));
    }

    void One() {
        Request r = Next();
        // Kept before sending, as the reference for what the service handed over.
        std::vector<UCHAR> sent = r.buffer;
        // The port's request count before sending tells whether this request went down the stack.
        size_t portRequests = stack_.port().Requests().size();
        sim::WmiReply reply = Send(r);
        ULONG size = static_cast<ULONG>(sent.size());
        std::string what = "minor " + std::to_string(r.minor) + ", size " + std::to_string(size) + ": ";
        // True when the reply leaves bytes [from, to) as sent; the range is clipped to the sent
        // size, an empty range passes, and a reply too short to hold the range counts as changed.
        auto untouched = [&](size_t from, size_t to) {
            to = std::min(to, sent.size());
            return from >= to || (reply.buffer.size() >= to &&
                                  std::memcmp(reply.buffer.data() + from, sent.data() + from, to - from) == 0);
        };

        // Only the device's own address counts as its own; its physical device and the class
        // device count as another provider.
        bool own = r.providerId == reinterpret_cast<ULONG_PTR>(stack_.state().Self);
        // Minors from 0xE0 up fall outside this range and go down like requests for another.
        bool wmi = r.minor <= IRP_MN_EXECUTE_METHOD;
        if (!own || !wmi) {
            // Not the device's: down the stack as it came, and back with the
            // status the service preset, which nobody below changes.
            FUZZ_EXPECT(stack_.port().Requests().size() == portRequests + 1,
                        what + "a request for another was not passed on");
            FUZZ_EXPECT(reply.status == STATUS_NOT_SUPPORTED,
                        what + "a request for another came back with " + StatusText(reply.status));
            FUZZ_EXPECT(untouched(0, size), what + "a request for another changed the buffer");
            return;
        }
        // A request for the device is answered at the device and must not add to the port's count.
        FUZZ_EXPECT(stack_.port().Requests().size() == portRequests,
                    what + "the device's own request reached the port");

        // Registration is checked before the GUID, because its data path carries no GUID.
        if (r.minor == IRP_MN_REGINFO) return CheckRegistration(r, reply, what);
        // The other block is known only when setup listed it as the second block.
        bool known = IsEqualGUID(r.guid, PortInfoGuid) ||
                     (stack_.state().WmiContext.GuidCount == 2 && IsEqualGUID(r.guid, kOtherBlock));
        if (!known) {
            FUZZ_EXPECT(reply.status == STATUS_WMI_GUID_NOT_FOUND,
                        what + "an unknown block gave " + StatusText(reply.status));
            FUZZ_EXPECT(untouched(0, size), what + "an unknown block changed the buffer");
            return;
        }
        bool portInfo = IsEqualGUID(r.guid, PortInfoGuid);
        switch (r.minor) {
            case IRP_MN_QUERY_ALL_DATA:
            case IRP_MN_QUERY_SINGLE_INSTANCE:
                return CheckQuery(r, reply, portInfo, what);
            case IRP_MN_CHANGE_SINGLE_INSTANCE:
            case IRP_MN_CHANGE_SINGLE_ITEM: {
                Layout layout;
                // Always succeeds for these two minors.
                LayoutOf(r.minor, &layout);
                // The checks run in the order the answer is expected to be chosen: size, then
                // instance, then data bounds, then the block. A buffer that holds the fixed part
                // but is shorter than a WNODE_TOO_SMALL still counts as short.
                if (size < layout.headerEnd || size < sizeof(WNODE_TOO_SMALL)) {
                    FUZZ_EXPECT(reply.status == STATUS_BUFFER_TOO_SMALL,
                                what + "a short change gave " + StatusText(reply.status));
                } else if (Read<ULONG>(sent, layout.instanceField) != 0) {
                    FUZZ_EXPECT(reply.status == STATUS_WMI_INSTANCE_NOT_FOUND,
                                what + "a change of another instance gave " + StatusText(reply.status));
                } else if (Read<ULONG>(sent, layout.dataSizeField) > size - Read<ULONG>(sent, layout.dataOffsetField)) {
                    // Next put the offset at most at the buffer's end whenever the fixed part fit,
                    // so the subtraction cannot wrap.
                    FUZZ_EXPECT(reply.status == STATUS_INVALID_PARAMETER,
                                what + "data beyond the buffer gave " + StatusText(reply.status));
                } else {
                    // The port-information block is read-only; the other block passes the
                    // library's GUID check, but the callbacks do not serve it.
                    NTSTATUS expected = portInfo ? STATUS_WMI_READ_ONLY : STATUS_WMI_GUID_NOT_FOUND;
                    FUZZ_EXPECT(reply.status == expected, what + "a change gave " + StatusText(reply.status));
                }
                // Every refusal, whichever branch chose it, leaves the whole buffer as sent.
                FUZZ_EXPECT(untouched(0, size), what + "a refused change wrote into the buffer");
                return;
            }
            case IRP_MN_EXECUTE_METHOD:
                FUZZ_EXPECT(reply.status == STATUS_INVALID_DEVICE_REQUEST,
                            what + "a method gave " + StatusText(reply.status));
                FUZZ_EXPECT(untouched(0, size), what + "a method wrote into the buffer");
                return;
            default:
                // Events and collection: nothing to switch, nothing refused.
                FUZZ_EXPECT(reply.status == STATUS_SUCCESS,
                            what + "a control request gave " + StatusText(reply.status));
                FUZZ_EXPECT(untouched(0, size), what + "a control request wrote into the buffer");
                return;
        }
    }

    // A query ends in one of three refusals or in data; data that does not fit comes as a
    // WNODE_TOO_SMALL, and the query is sent again with the size it gives.
    void CheckQuery(Request& r, const sim::WmiReply& reply, bool portInfo, const std::string& what) {
        ULONG size = static_cast<ULONG>(r.buffer.size());
        bool single = r.minor == IRP_MN_QUERY_SINGLE_INSTANCE;
        // An all-data query needs only room for a WNODE_TOO_SMALL, not a fixed part of its own.
        ULONG headerEnd =
            static_cast<ULONG>(single ? offsetof(WNODE_SINGLE_INSTANCE, VariableData) : sizeof(WNODE_TOO_SMALL));
        if (size < headerEnd || size < sizeof(WNODE_TOO_SMALL)) {
            FUZZ_EXPECT(reply.status == STATUS_BUFFER_TOO_SMALL,
                        what + "a short query gave " + StatusText(reply.status));
            return;
        }
        if (single && Read<ULONG>(r.buffer, offsetof(WNODE_SINGLE_INSTANCE, InstanceIndex)) != 0) {
            FUZZ_EXPECT(reply.status == STATUS_WMI_INSTANCE_NOT_FOUND,
                        what + "a query of another instance gave " + StatusText(reply.status));
            return;
        }
        if (!portInfo) {
            FUZZ_EXPECT(reply.status == STATUS_WMI_GUID_NOT_FOUND,
                        what + "the other block gave " + StatusText(reply.status));
            return;
        }
        FUZZ_EXPECT(reply.status == STATUS_SUCCESS, what + "a query gave " + StatusText(reply.status));
        // A single-instance query keeps the offset the service wrote; all data goes where the
        // library lays out its one instance.
        ULONG dataOffset =
            single ? Read<ULONG>(r.buffer, offsetof(WNODE_SINGLE_INSTANCE, DataBlockOffset)) : kAllDataOffset;
        ULONG flags = Read<ULONG>(reply.buffer, offsetof(WNODE_HEADER, Flags));
        if (flags & WNODE_FLAG_TOO_SMALL) {
            ULONG needed = Read<ULONG>(reply.buffer, offsetof(WNODE_TOO_SMALL, SizeNeeded));
            // The information reports just the WNODE_TOO_SMALL, not the size needed.
            FUZZ_EXPECT(reply.information == sizeof(WNODE_TOO_SMALL), what + "a WNODE_TOO_SMALL of another size");
            FUZZ_EXPECT(needed > size, what + "too small for " + std::to_string(needed) + " bytes");
            // From the later of the data offset and the end of the WNODE_TOO_SMALL to the buffer's
            // end, nothing may be written.
            for (size_t i = dataOffset > sizeof(WNODE_TOO_SMALL) ? dataOffset : sizeof(WNODE_TOO_SMALL); i < size;
                 ++i) {
                FUZZ_EXPECT(reply.buffer[i] == r.buffer[i], what + "a query that did not fit wrote data");
            }
            // The service asks again with the size it was told.
            Request again = r;
            // Grows the copy with kFill and keeps every field already written, so the instance and
            // data offset stay as first sent: 40 bytes told 64 get bytes 40 to 63 as kFill and
            // BufferSize 64.
            again.buffer.resize(needed, kFill);
            Write<ULONG>(again.buffer, offsetof(WNODE_HEADER, BufferSize), needed);
            sim::WmiReply second = Send(again);
            FUZZ_EXPECT(second.status == STATUS_SUCCESS &&
                            !(Read<ULONG>(second.buffer, offsetof(WNODE_HEADER, Flags)) & WNODE_FLAG_TOO_SMALL),
                        what + "the size needed, " + std::to_string(needed) + " bytes, did not serve");
            // The data is checked against the same offset as the first query.
            return CheckData(again, second, dataOffset, what + "asked again: ");
        }
        CheckData(r, reply, dataOffset, what);
    }

    void CheckData(const Request& r, const sim::WmiReply& reply, ULONG dataOffset, const std::string& what) {
        std::vector<UCHAR> block = ExpectedBlock();
        bool single = r.minor == IRP_MN_QUERY_SINGLE_INSTANCE;
        // For all data the offset the reply reports must equal kAllDataOffset; for one instance it
        // is the offset the service asked for.
        ULONG reportedOffset =
            single ? dataOffset : Read<ULONG>(reply.buffer, offsetof(WNODE_ALL_DATA, DataBlockOffset));
        ULONG length = single ? Read<ULONG>(reply.buffer, offsetof(WNODE_SINGLE_INSTANCE, SizeDataBlock))
                              : Read<ULONG>(reply.buffer, offsetof(WNODE_ALL_DATA, FixedInstanceSize));
        FUZZ_EXPECT(
            reportedOffset == dataOffset && length == block.size(),
            what + "the WNODE reports " + std::to_string(length) + " bytes at " + std::to_string(reportedOffset));
        // For a single-instance query with data offset 48, the information must be 48 plus the
        // block's size, and no more than the buffer holds.
        FUZZ_EXPECT(reply.information == dataOffset + block.size() && reply.information <= r.buffer.size(),
                    what + "information " + std::to_string(reply.information));
        FUZZ_EXPECT(std::memcmp(reply.buffer.data() + dataOffset, block.data(), block.size()) == 0,
                    what + "the block's contents differ");
        // Bytes behind the block must be as the service sent them.
        for (size_t i = dataOffset + block.size(); i < r.buffer.size(); ++i) {
            FUZZ_EXPECT(reply.buffer[i] == r.buffer[i], what + "written behind the block");
        }
    }

    void CheckRegistration(Request& r, const sim::WmiReply& reply, const std::string& what) {
        ULONG size = static_cast<ULONG>(r.buffer.size());
        // A buffer shorter than a ULONG cannot carry the size needed, so nothing more is checked.
        if (reply.status == STATUS_BUFFER_TOO_SMALL) {
            if (size < sizeof(ULONG)) return;
            FUZZ_EXPECT(reply.information == sizeof(ULONG), what + "no size came with a short registration buffer");
            // The size needed comes in the buffer's first ULONG.
            ULONG needed = Read<ULONG>(reply.buffer, 0);
            FUZZ_EXPECT(needed > size, what + "a registration of " + std::to_string(needed) + " bytes did not fit");
            Request again = r;
            // Unlike a query's retry, the new buffer is all kFill, with no header written.
            again.buffer.assign(needed, kFill);
            return CheckRegistration(again, Send(again), what + "asked again: ");
        }
        FUZZ_EXPECT(reply.status == STATUS_SUCCESS, what + "the registration gave " + StatusText(reply.status));
        // The registration as the simulated library reads it for the device, to check its contents
        // field by field.
        sim::WmiRegistration registration = sim::QueryWmiRegistration(stack_.state().Self, size);
        // The registration's own BufferSize gives the bytes it used; the information must match
        // it.
        ULONG used = Read<ULONG>(reply.buffer, offsetof(WMIREGINFOW, BufferSize));
        FUZZ_EXPECT(used <= size && reply.information == used,
                    what + "a registration of " + std::to_string(used) + " bytes");
        FUZZ_EXPECT(registration.registryPath == sim::Registry::ServiceKeyPath(kServiceName),
                    what + "the registration names another registry path");
        // The first block must be the port-information block with one instance, named by the
        // device's physical device.
        FUZZ_EXPECT(!registration.blocks.empty() && IsEqualGUID(registration.blocks[0].guid, PortInfoGuid) &&
                        registration.blocks[0].instanceCount == 1 &&
                        registration.blocks[0].flags == WMIREG_FLAG_INSTANCE_PDO &&
                        registration.blocks[0].pdo == reinterpret_cast<ULONG_PTR>(stack_.state().PhysicalDevice),
                    what + "the port-information block is registered otherwise");
        // Bytes behind the registration must be as sent.
        for (size_t i = used; i < size; ++i) {
            FUZZ_EXPECT(reply.buffer[i] == r.buffer[i], what + "written behind the registration");
        }
    }

    // Shared with the entry point, which has already taken the seed byte.
    FuzzInput& in_;
    SerialFrameStack stack_;
    // The guid list the device's WMI context points to when setup lists the second block.
    WMIGUIDREGINFO guids_[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    // The seed byte comes first, so one input always runs under the same schedule.
    uint64_t seed = in.Byte();
    // The session reads the rest of the input inside RunOnFreshKernel, run with that seed.
    RunOnFreshKernel(kTarget, seed, [&](sim::Kernel&) { Session(in).Run(); });
    return 0;
}
