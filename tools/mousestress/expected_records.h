// What the class driver must receive for what a modeled mouse sent: each
// packet the mouse put on the line, decoded as its protocol defines one
// whole packet, turned into the records a serial driver (or the i8042 port
// driver) delivers for it. The drivers decode a byte stream one byte at a
// time; this decodes packets the mouse knows are whole, so the two are
// written independently and a record lost, doubled or corrupted on the way
// shows as a difference.
#pragma once

#include <string>
#include <vector>

#include "sim/mice/ps2_mouse.h"
#include "sim/mice/serial_mouse.h"

namespace stress {

// The serial protocols, by the decoder identification installs.
enum class SerialProtocol { ThreeByte, BallPoint, Wheel, FiveByte, CSeries };

struct SerialMouseKind {
    SerialProtocol protocol;
    // NumberOfButtons that identification sets for the mouse.
    unsigned buttons;
    // The driver that serves it.
    std::string service;
};

// The kind of a serial mouse model ("wheel5", "c-series@2400", ...); false
// for a model that is not a mouse ("none", "noise").
bool SerialKindOf(const std::string& model, SerialMouseKind* kind);

// The fields of a record that the drivers fill; UnitId, Flags and
// ExtraInformation are 0 in every record.
struct ExpectedRecord {
    USHORT buttonFlags = 0;
    USHORT buttonData = 0;
    ULONG rawButtons = 0;
    LONG x = 0;
    LONG y = 0;
};

// What of the driver's decoding state the next packet's records depend on.
struct DecodingState {
    // The raw buttons of the last packet decoded (PreviousButtons): the base
    // of the next record's transitions.
    ULONG previousButtons = 0;
    // Three-byte protocol: a packet was complete and its optional
    // middle-button byte has not come (ByteIndex 3). The mouse sends that
    // byte after every packet while the middle button is down, so a packet
    // that follows without it reports the middle button released.
    bool middleByteDue = false;
    // Three-byte protocol: the middle button in the record the driver is
    // building, which a packet without the middle-button byte carries on.
    // It follows previousButtons, except where a packet that the driver
    // started, and that a stop or standby cut short, already let the
    // button go.
    ULONG reportMiddle = 0;
};

// The records one whole serial packet gives, from the driver's decoding
// state, which they move on as the driver's does.
std::vector<ExpectedRecord> SerialRecordsOf(const SerialMouseKind& kind, const sim::SerialMouse::SentPacket& packet,
                                            DecodingState* state);

// The record one PS/2 packet gives once the i8042 port driver has settled on
// `deviceId` (4 for an extended mouse that auxhook switched to its extended
// mode). `previous` is the button state the port driver built last; PS/2
// records carry transitions only, RawButtons stays 0.
ExpectedRecord Ps2RecordOf(int deviceId, const sim::Ps2Mouse::SentPacket& packet, ULONG* previous);

// Button transition flags for a change from `before` to `after`, for the
// first `buttons` buttons: bit 2i when button i went down, 2i+1 when it went
// up.
USHORT TransitionFlags(ULONG before, ULONG after, unsigned buttons);

bool SameRecord(const ExpectedRecord& expected, const MOUSE_INPUT_DATA& actual);
std::string Describe(const ExpectedRecord& record);
std::string Describe(const MOUSE_INPUT_DATA& record);

// Whether a record has the fields every delivered record must have (UnitId,
// Flags and ExtraInformation 0; transition flags only for buttons the mouse
// has and the wheel; wheel data with the wheel flag and only then); "" when
// it does, else what is wrong.
std::string MalformedRecord(const MOUSE_INPUT_DATA& record, unsigned buttons, bool wheel);

}  // namespace stress
