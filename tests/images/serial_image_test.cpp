// The serial drivers' i386 code on an emulated processor: every packet
// decoder against the host build's on random and well-formed byte streams,
// record and decoder state compared after every byte in the i386 layout,
// and the constant tables as the images hold them.
#include <algorithm>
#include <cstring>
#include <map>

#include "serfive/decoders.h"
#include "serfive/identify.h"
#include "serwheel/decoders.h"
#include "serwheel/identify.h"
#include "tests/images/image_fixture.h"

namespace images {
namespace {

// Cdecl binding for the decoders; the 16 matches their four 32-bit arguments: the device, the
// report, the decoder state and the byte.
constexpr Binding kPacketDecoder{Convention::Cdecl, 16};
// Every byte of the device extension that a decoder must not touch holds
// this.
constexpr uint8_t kUntouched = 0xA5;

// Turns a host decoder pointer into the name the image's symbol would carry, so table rows from
// both builds can be compared as names; null gives "(none)", the same label ImageDecoder uses for
// 0.
std::string HostDecoderName(const void* decoder) {
    static const std::map<const void*, std::string> names = {
        {reinterpret_cast<const void*>(DecodeThreeByte), "DecodeThreeByte"},
        {reinterpret_cast<const void*>(DecodeBallPoint), "DecodeBallPoint"},
        {reinterpret_cast<const void*>(DecodeWheel), "DecodeWheel"},
        {reinterpret_cast<const void*>(DecodeCSeries), "DecodeCSeries"},
        {reinterpret_cast<const void*>(DecodeFiveByte), "DecodeFiveByte"},
    };
    if (decoder == nullptr) return "(none)";
    auto it = names.find(decoder);
    return it == names.end() ? "(unknown host routine)" : it->second;
}

// What one byte leaves behind: the decoder's result, the report and the
// decoder state, in the same terms for both builds.
struct DecodeState {
    UCHAR result = 0;
    // Every field is widened to ULONG so both builds compare at one width; the 2-byte fields read
    // from the image are zero-extended.
    ULONG unitId, flags, buttonFlags, buttonData, rawButtons, lastX, lastY, extraInformation;
    ULONG byteIndex, previousButtons;
    std::vector<uint8_t> packet;

    bool operator==(const DecodeState& o) const {
        return result == o.result && unitId == o.unitId && flags == o.flags && buttonFlags == o.buttonFlags &&
               buttonData == o.buttonData && rawButtons == o.rawButtons && lastX == o.lastX && lastY == o.lastY &&
               extraInformation == o.extraInformation && byteIndex == o.byteIndex &&
               previousButtons == o.previousButtons && packet == o.packet;
    }

    // Lists only the fields that differ, i386 value first, in hex; std::dec restores the stream's
    // base after each field.
    std::string Differences(const DecodeState& host) const {
        std::ostringstream out;
        auto field = [&](const char* name, unsigned long mine, unsigned long theirs) {
            if (mine != theirs) out << " " << name << " 0x" << std::hex << mine << " (i386) vs 0x" << theirs << std::dec << " (host);";
        };
        field("result", result, host.result);
        field("UnitId", unitId, host.unitId);
        field("Flags", flags, host.flags);
        field("ButtonFlags", buttonFlags, host.buttonFlags);
        field("ButtonData", buttonData, host.buttonData);
        field("RawButtons", rawButtons, host.rawButtons);
        field("LastX", lastX, host.lastX);
        field("LastY", lastY, host.lastY);
        field("ExtraInformation", extraInformation, host.extraInformation);
        field("ByteIndex", byteIndex, host.byteIndex);
        field("PreviousButtons", previousButtons, host.previousButtons);
        if (packet != host.packet) out << " Packet " << Hex(packet) << " (i386) vs " << Hex(host.packet) << " (host);";
        return out.str();
    }
};

// `decoder` is both the image symbol to call and the name Stream uses to choose the packet shape;
// `buttons` goes into Attributes.NumberOfButtons on both sides.
struct Protocol {
    const char* decoder;
    const char* driver;
    PacketDecoder* host;
    USHORT buttons;
};

// Lets gtest print a parameter by decoder name and button count.
void PrintTo(const Protocol& p, std::ostream* out) { *out << p.decoder << " with " << p.buttons << " buttons"; }

// A byte stream: well-formed packets of the protocol with random contents,
// now and then cut short or broken up by stray bytes; or plain noise.
std::vector<uint8_t> Stream(const Protocol& p, std::mt19937& random, bool structured, size_t length) {
    // Returns a uniform value in [0, n - 1], so n must be at least 1.
    auto pick = [&](uint32_t n) { return uint32_t(std::uniform_int_distribution<uint32_t>(0, n - 1)(random)); };
    std::vector<uint8_t> bytes;
    while (bytes.size() < length) {
        // A noise stream fills its whole length in one burst; a structured stream inserts one to
        // three stray bytes before about one packet in twelve.
        if (!structured || pick(12) == 0) {
            size_t noise = structured ? 1 + pick(3) : length;
            for (size_t i = 0; i < noise; ++i) bytes.push_back(uint8_t(pick(256)));
            continue;
        }
        std::vector<uint8_t> packet;
        std::string name = p.decoder;
        // In a CSeries packet only the first byte has bit 0x80 set; the other two stay below 0x80.
        if (name == "DecodeCSeries") {
            packet = {uint8_t(0x80 | pick(128)), uint8_t(pick(128)), uint8_t(pick(128))};
        } else if (name == "DecodeFiveByte") {
            // The five-byte packet starts with 0x80 plus three random low bits, followed by four
            // unconstrained bytes.
            packet = {uint8_t(0x80 | pick(8)), uint8_t(pick(256)), uint8_t(pick(256)), uint8_t(pick(256)),
                      uint8_t(pick(256))};
        } else {
            // Seven data bits: sync bit 0x40 in the first byte only.
            packet = {uint8_t(0x40 | pick(64)), uint8_t(pick(64)), uint8_t(pick(64))};
            // Half of the three-byte packets gain a fourth byte.
            if (name == "DecodeThreeByte" && pick(2)) packet.push_back(uint8_t(pick(64)));
            if (name == "DecodeBallPoint") packet.push_back(uint8_t(pick(64)));
            if (name == "DecodeWheel") {
                packet.push_back(uint8_t(pick(64)));
                // The fifth byte is added only when bit 0x20 of the fourth byte is set and the
                // mouse does not have 5 buttons, so with 5 buttons every wheel packet is four
                // bytes long.
                if ((packet[3] & 0x20) && p.buttons != 5) packet.push_back(uint8_t(pick(64)));
            }
        }
        // About one packet in twenty is cut to 1 through size bytes; for a 4-byte packet pick(4)
        // gives 0 to 3, so the length becomes 1 to 4 and is sometimes left whole.
        if (pick(20) == 0) packet.resize(1 + pick(uint32_t(packet.size())));
        bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    // Trims the last packet or noise burst where it ran past `length`.
    bytes.resize(length);
    return bytes;
}

class SerialDecoderImage : public ImageTest, public ::testing::WithParamInterface<Protocol> {
  protected:
    void SetUp() override {
        LOAD_IMAGE(GetParam().driver, kDriverBase);
        // decoder_ is the decoder's address in the loaded image, and device_ is a
        // DeviceState-sized block of emulated memory.
        decoder_ = Address(GetParam().decoder);
        device_ = machine().Allocate(Size("DeviceState"));
        const char* fields[kFields] = {"Report.UnitId",     "Report.Flags",     "Report.ButtonFlags",
                                       "Report.ButtonData", "Report.RawButtons", "Report.LastX",
                                       "Report.LastY",      "Report.ExtraInformation", "DecoderState.ByteIndex",
                                       "DecoderState.PreviousButtons", "DecoderState.Packet"};
        // The order of these offsets is relied on by index: FromImage reads indices 0 to 10 in
        // this order, and Deliver uses 2, 3, 4 and 9.
        for (size_t i = 0; i < kFields; ++i) offsets_[i] = Within(fields[i]);
        report_ = Within("Report");
        state_ = Within("DecoderState");
        // The ranges of the extension outside the report and the decoder
        // state.
        std::vector<std::pair<uint32_t, uint32_t>> owned = {{report_, report_ + Size("MOUSE_INPUT_DATA")},
                                                            {state_, state_ + Size("DecoderState")}};
        // The gaps are computed over ranges sorted by start, which assumes the report and the
        // decoder state do not overlap; for example, with the report at 40..64, the state at
        // 100..120 and a size of 200, the gaps are [0,40), [64,100) and [120,200).
        std::sort(owned.begin(), owned.end());
        uint32_t from = 0;
        for (const auto& [begin, end] : owned) {
            if (begin > from) untouchedRanges_.emplace_back(from, begin);
            from = end;
        }
        // Adds the gap after the last owned range, if any is left.
        if (from < Size("DeviceState")) untouchedRanges_.emplace_back(from, Size("DeviceState"));
        // now_ is sized once here and reused for every byte.
        now_.resize(Size("DeviceState"));
    }

    // Offsets within the device extension: the record's own fields, and
    // the fields of the report and of the decoder state in it.
    uint32_t Within(const std::string& field) {
        // A name without a dot is a DeviceState field; "Attributes.X" is looked up as a
        // DeviceState path; any other "Record.X" is the record's offset in DeviceState plus X's
        // offset in the record's type, with Report read as MOUSE_INPUT_DATA, so "Report.LastX" =
        // Offset("DeviceState.Report") + Offset("MOUSE_INPUT_DATA.LastX").
        size_t dot = field.find('.');
        if (dot == std::string::npos) return Offset("DeviceState." + field);
        std::string record = field.substr(0, dot);
        std::string type = record == "Report" ? "MOUSE_INPUT_DATA" : record == "Attributes" ? "MOUSE_ATTRIBUTES" : record;
        if (record == "Attributes") return Offset("DeviceState." + field);
        return Offset("DeviceState." + record) + Offset(type + field.substr(dot));
    }
    uint32_t At(const std::string& field) { return device_ + Within(field); }

    // A device as AddMouseDevice leaves it, every byte outside the report
    // and the decoder state marked, the button count set.
    void Reset(USHORT buttons) {
        // The whole record is marked first, then the report and the state are zeroed, then the
        // button count is written; the snapshot is taken after these steps, so NumberOfButtons
        // counts as untouched too.
        machine().Fill(device_, kUntouched, Size("DeviceState"));
        machine().Fill(At("Report"), 0, Size("MOUSE_INPUT_DATA"));
        machine().Fill(At("DecoderState"), 0, Size("DecoderState"));
        machine().PutWord(At("Attributes.NumberOfButtons"), buttons);
        untouched_ = machine().Bytes(device_, Size("DeviceState"));
        // The host record starts all zero except the button count, so the compared fields start
        // out equal on both sides; host bytes outside them are never compared.
        host_ = std::make_unique<DeviceState>();
        std::memset(host_.get(), 0, sizeof(DeviceState));
        host_->Attributes.NumberOfButtons = buttons;
    }

    // At the IRQL of the read completion that calls the decoder.
    DecodeState FromImage(uint8_t byte) {
        DecodeState s;
        // Arguments are passed in the host decoder's order; only the low byte of the return value
        // is kept, matching the host's UCHAR result.
        s.result = UCHAR(machine().Call(decoder_, kPacketDecoder, {device_, device_ + report_, device_ + state_, byte}));
        std::vector<uint8_t>& now = now_;
        // The whole record is read once; each field is then taken from this copy at its i386
        // offset.
        machine().Read(device_, now.data(), now.size());
        auto read = [&](size_t field, size_t size) {
            ULONG value = 0;
            std::memcpy(&value, &now[offsets_[field]], size);
            return value;
        };
        // UnitId, Flags, ButtonFlags and ButtonData are 2 bytes wide in the i386 layout; the
        // remaining fields are 4.
        s.unitId = read(0, 2);
        s.flags = read(1, 2);
        s.buttonFlags = read(2, 2);
        s.buttonData = read(3, 2);
        s.rawButtons = read(4, 4);
        s.lastX = read(5, 4);
        s.lastY = read(6, 4);
        s.extraInformation = read(7, 4);
        s.byteIndex = read(8, 4);
        s.previousButtons = read(9, 4);
        // Five packet bytes are compared, the same count that FromHost copies.
        s.packet.assign(now.begin() + offsets_[10], now.begin() + offsets_[10] + 5);

        // Nothing outside the report and the decoder state may change.
        for (const auto& [from, to] : untouchedRanges_) {
            // strayWrite_ keeps the first changed range and is never cleared, so the test fails at
            // the byte that made the change.
            if (std::memcmp(&now[from], &untouched_[from], to - from) != 0) {
                strayWrite_ = "the decoder wrote the device extension between offsets " + std::to_string(from) +
                              " and " + std::to_string(to);
                break;
            }
        }
        return s;
    }

    DecodeState FromHost(uint8_t byte) {
        DecodeState s;
        DeviceState& d = *host_;
        // The host decoder gets pointers into a single struct, just as the image call gets three
        // addresses inside one record.
        s.result = GetParam().host(&d, &d.Report, &d.DecoderState, byte);
        s.unitId = d.Report.UnitId;
        s.flags = d.Report.Flags;
        s.buttonFlags = d.Report.ButtonFlags;
        s.buttonData = d.Report.ButtonData;
        s.rawButtons = d.Report.RawButtons;
        // The signed coordinates are compared as their 32-bit pattern, as the image read yields
        // them.
        s.lastX = ULONG(d.Report.LastX);
        s.lastY = ULONG(d.Report.LastY);
        s.extraInformation = d.Report.ExtraInformation;
        s.byteIndex = d.DecoderState.ByteIndex;
        s.previousButtons = d.DecoderState.PreviousButtons;
        s.packet.assign(d.DecoderState.Packet, d.DecoderState.Packet + 5);
        return s;
    }

    // What the read completion does with a complete packet, in both builds:
    // the buttons become the base of the next transitions, and the record's
    // transition data is cleared after the class driver took it.
    void Deliver() {
        // Both sides must be changed identically, or the next byte's comparison would report
        // differences the decoders did not make.
        machine().PutDword(device_ + offsets_[9], machine().Dword(device_ + offsets_[4]));
        machine().PutWord(device_ + offsets_[2], 0);
        machine().PutWord(device_ + offsets_[3], 0);
        host_->DecoderState.PreviousButtons = host_->Report.RawButtons;
        host_->Report.ButtonFlags = 0;
        host_->Report.ButtonData = 0;
    }

    // kFields is the number of names listed in SetUp.
    static constexpr size_t kFields = 11;
    uint32_t decoder_ = 0, device_ = 0;
    uint32_t offsets_[kFields] = {}, report_ = 0, state_ = 0;
    // Each range is half-open, from inclusive to exclusive.
    std::vector<std::pair<uint32_t, uint32_t>> untouchedRanges_;
    std::vector<uint8_t> untouched_, now_;
    std::unique_ptr<DeviceState> host_;
    std::string strayWrite_;
};

// Streams of 512 bytes from a fresh device, half well-formed and half
// noise, 320 KiB per decoder; the first difference stops the test and shows
// the stream up to the byte that gave it.
TEST_P(SerialDecoderImage, EveryByteLeavesWhatTheHostBuildLeaves) {
    const Protocol& p = GetParam();
    // Seed() makes the streams reproducible, and it is printed on failure so the run can be
    // repeated.
    std::mt19937 random(Seed());
    const size_t kStreams = Inputs(640), kLength = 512;
    // Decoders run inside the read completion, at up to DISPATCH_LEVEL.
    machine().SetIrql(2);
    for (size_t n = 0; n < kStreams; ++n) {
        Reset(p.buttons);
        // Even-numbered streams are structured and odd-numbered ones are noise.
        std::vector<uint8_t> stream = Stream(p, random, n % 2 == 0, kLength);
        for (size_t i = 0; i < stream.size(); ++i) {
            DecodeState image = FromImage(stream[i]), host = FromHost(stream[i]);
            if (image == host && strayWrite_.empty()) {
                // Deliver runs only for a completed packet, and because the states were just found
                // equal, the image's result agrees with the host's.
                if (host.result) Deliver();
                continue;
            }
            // FAIL returns from the test, so only the first difference is reported; the dump
            // covers the stream up to and including byte i, replayable from a fresh device.
            FAIL()
                << p.decoder << " with NumberOfButtons " << p.buttons << ", SIM_SEED=" << Seed() << " stream " << n
                << ", byte " << i << ":" << image.Differences(host) << strayWrite_ << "\nbytes from a fresh device: "
                << Hex(std::vector<uint8_t>(stream.begin(), stream.begin() + i + 1));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, SerialDecoderImage,
                         ::testing::Values(Protocol{"DecodeThreeByte", "serwheel.sys", DecodeThreeByte, 3},
                                           Protocol{"DecodeBallPoint", "serwheel.sys", DecodeBallPoint, 2},
                                           Protocol{"DecodeWheel", "serwheel.sys", DecodeWheel, 3},
                                           Protocol{"DecodeWheel", "serwheel.sys", DecodeWheel, 5},
                                           Protocol{"DecodeCSeries", "serwheel.sys", DecodeCSeries, 3},
                                           Protocol{"DecodeFiveByte", "serfive.sys", DecodeFiveByte, 3}),
                         [](const ::testing::TestParamInfo<Protocol>& info) {
                             // substr(6) drops the leading "Decode"; the button count keeps the
                             // two wheel rows apart, for example "Wheel3Buttons" and
                             // "Wheel5Buttons".
                             return std::string(info.param.decoder).substr(6) + std::to_string(info.param.buttons) +
                                    "Buttons";
                         });

// ---- Constant tables: each row as the i386 image holds it, field by field
// at the i386 offsets, against the host build's row; pointers compared by
// what they point at.

class SerialTables : public ImageTest {
  protected:
    std::string ImageDecoder(uint32_t address) { return address == 0 ? "(none)" : NameAt(address); }
    // Formats "StopBits,Parity,WordLength" exactly as the host overload does, so the two strings
    // compare directly.
    std::string LineControl(uint32_t at) {
        return std::to_string(machine().Byte(at + Offset("SERIAL_LINE_CONTROL.StopBits"))) + "," +
               std::to_string(machine().Byte(at + Offset("SERIAL_LINE_CONTROL.Parity"))) + "," +
               std::to_string(machine().Byte(at + Offset("SERIAL_LINE_CONTROL.WordLength")));
    }
    static std::string LineControl(const SERIAL_LINE_CONTROL& c) {
        return std::to_string(c.StopBits) + "," + std::to_string(c.Parity) + "," + std::to_string(c.WordLength);
    }
    // The table's address, after checking that it lies in read-only data.
    uint32_t Table(const std::string& name) {
        // EXPECT rather than ASSERT, so the rows are still compared when the section check fails.
        uint32_t address = Address(name);
        EXPECT_EQ(image().SectionOf(address), ".rdata") << name;
        return address;
    }
};

class SerwheelTables : public SerialTables {
  protected:
    void SetUp() override { LOAD_IMAGE("serwheel.sys", kDriverBase); }
};

class SerfiveTables : public SerialTables {
  protected:
    void SetUp() override { LOAD_IMAGE("serfive.sys", kDriverBase); }
};

TEST_F(SerwheelTables, ProtocolTablesHoldTheHostBuildsRows) {
    uint32_t microsoft = Table("MicrosoftProtocolTable");
    // The row counts are fixed here for each table; each row starts at a stride of the i386 record
    // size, which need not equal the host's sizeof.
    for (size_t row = 0; row < 3; ++row) {
        uint32_t at = microsoft + uint32_t(row) * Size("MicrosoftProtocol");
        EXPECT_EQ(ImageDecoder(machine().Dword(at + Offset("MicrosoftProtocol.Decoder"))),
                  HostDecoderName(reinterpret_cast<const void*>(MicrosoftProtocolTable[row].Decoder)))
            << "row " << row;
        EXPECT_EQ(LineControl(at + Offset("MicrosoftProtocol.LineControl")), LineControl(MicrosoftProtocolTable[row].LineControl))
            << "row " << row;
    }
    uint32_t cseries = Table("CSeriesProtocolTable");
    for (size_t row = 0; row < 6; ++row) {
        uint32_t at = cseries + uint32_t(row) * Size("CSeriesProtocol");
        // The image byte is cast to char to compare against the host's char field.
        EXPECT_EQ(char(machine().Byte(at + Offset("CSeriesProtocol.Command"))), CSeriesProtocolTable[row].Command) << "row " << row;
        EXPECT_EQ(LineControl(at + Offset("CSeriesProtocol.LineControl")), LineControl(CSeriesProtocolTable[row].LineControl))
            << "row " << row;
        EXPECT_EQ(ImageDecoder(machine().Dword(at + Offset("CSeriesProtocol.Decoder"))),
                  HostDecoderName(reinterpret_cast<const void*>(CSeriesProtocolTable[row].Decoder)))
            << "row " << row;
    }
}

TEST_F(SerwheelTables, RateAndBaudTablesHoldTheHostBuildsRows) {
    uint32_t rates = Table("CSeriesRateTable");
    for (size_t row = 0; row < 9; ++row) {
        uint32_t at = rates + uint32_t(row) * Size("CSeriesRate");
        EXPECT_EQ(char(machine().Byte(at + Offset("CSeriesRate.Command"))), CSeriesRateTable[row].Command) << "row " << row;
        EXPECT_EQ(machine().Byte(at + Offset("CSeriesRate.MinimumRate")), CSeriesRateTable[row].MinimumRate) << "row " << row;
    }
    uint32_t bauds = Table("CSeriesBaudTable");
    for (size_t row = 0; row < 4; ++row) {
        uint32_t at = bauds + uint32_t(row) * Size("CSeriesBaud");
        // Both sides are taken as exactly three bytes, so no terminator is involved.
        std::vector<uint8_t> command = machine().Bytes(at + Offset("CSeriesBaud.Command"), 3);
        EXPECT_EQ(std::string(command.begin(), command.end()), std::string(CSeriesBaudTable[row].Command, 3)) << "row " << row;
        EXPECT_EQ(machine().Dword(at + Offset("CSeriesBaud.BaudRate")), CSeriesBaudTable[row].BaudRate) << "row " << row;
    }
    uint32_t scan = Table("CSeriesBaudScan");
    // Each scan entry is a 32-bit dword, laid out at a stride of 4.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(machine().Dword(scan + 4 * uint32_t(i)), CSeriesBaudScan[i]) << "entry " << i;
}

TEST_F(SerfiveTables, ProtocolTableHoldsTheHostBuildsRow) {
    // serfive's table has a single row, checked field by field like the others.
    uint32_t at = Table("serfive::FiveByteProtocolTable");
    EXPECT_EQ(ImageDecoder(machine().Dword(at + Offset("FiveByteProtocol.Decoder"))),
              HostDecoderName(reinterpret_cast<const void*>(serfive::FiveByteProtocolTable[0].Decoder)));
    EXPECT_EQ(LineControl(at + Offset("FiveByteProtocol.LineControl")), LineControl(serfive::FiveByteProtocolTable[0].LineControl));
}

}  // namespace
}  // namespace images
