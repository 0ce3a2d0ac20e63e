#include "expected_records.h"

#include <cstdio>

namespace stress {

namespace {

constexpr USHORT kWheelUp = 0x0078;    // +120
constexpr USHORT kWheelDown = 0xFF88;  // -120

LONG Signed8(UCHAR byte) { return static_cast<signed char>(byte); }

LONG Signed4(UCHAR nibble) { return (nibble & 0x08) ? static_cast<LONG>(nibble & 0x0F) - 16 : (nibble & 0x0F); }

ExpectedRecord Record(ULONG before, ULONG raw, unsigned buttons, LONG x, LONG y) {
    ExpectedRecord r;
    r.rawButtons = raw;
    r.buttonFlags = TransitionFlags(before, raw, buttons);
    r.x = x;
    r.y = y;
    return r;
}

}  // namespace

bool SerialKindOf(const std::string& model, SerialMouseKind* kind) {
    static const struct {
        const char* model;
        SerialMouseKind kind;
    } kinds[] = {
        {"two-button", {SerialProtocol::ThreeByte, 2, "serwheel"}},
        {"three-button", {SerialProtocol::ThreeByte, 3, "serwheel"}},
        {"ballpoint", {SerialProtocol::BallPoint, 2, "serwheel"}},
        {"wheel", {SerialProtocol::Wheel, 3, "serwheel"}},
        {"wheel5", {SerialProtocol::Wheel, 5, "serwheel"}},
        {"five-byte", {SerialProtocol::FiveByte, 3, "serfive"}},
    };
    for (const auto& k : kinds) {
        if (model == k.model) {
            *kind = k.kind;
            return true;
        }
    }
    // A C-series mouse tells its three buttons when asked.
    if (model.rfind("c-series", 0) == 0) {
        *kind = {SerialProtocol::CSeries, 3, "serwheel"};
        return true;
    }
    return false;
}

USHORT TransitionFlags(ULONG before, ULONG after, unsigned buttons) {
    USHORT flags = 0;
    ULONG changed = before ^ after;
    for (unsigned i = 0; i < buttons && i < 5; ++i) {
        if (!((changed >> i) & 1)) continue;
        flags |= static_cast<USHORT>(1u << (2 * i + (((after >> i) & 1) ? 0 : 1)));
    }
    return flags;
}

std::vector<ExpectedRecord> SerialRecordsOf(const SerialMouseKind& kind, const sim::SerialMouse::SentPacket& packet,
                                            DecodingState* state) {
    const std::vector<UCHAR>& b = packet.bytes;
    std::vector<ExpectedRecord> out;
    ULONG* previous = &state->previousButtons;
    switch (kind.protocol) {
        case SerialProtocol::ThreeByte: {
            // Bytes 0 to 2: left and right in the first byte; the middle
            // button comes only in the optional fourth byte, so the packet
            // itself carries the middle state the driver already holds.
            if (b.size() < 3) return out;
            bool fourth = b.size() >= 4;
            ULONG middle = state->middleByteDue ? 0 : state->reportMiddle;
            ULONG raw = ((b[0] >> 5) & 1) | (((b[0] >> 4) & 1) << 1) | middle;
            state->middleByteDue = !fourth;
            LONG x = Signed8(static_cast<UCHAR>(((b[0] & 0x03) << 6) | (b[1] & 0x3F)));
            LONG y = Signed8(static_cast<UCHAR>(((b[0] & 0x0C) << 4) | (b[2] & 0x3F)));
            out.push_back(Record(*previous, raw, kind.buttons, x, y));
            *previous = raw;
            // The fourth byte: a record of its own, without movement, only
            // when it changes the middle button.
            if (fourth && ((b[3] & 0x20) != 0) != ((*previous & 4) != 0)) {
                ULONG flipped = raw ^ 4;
                out.push_back(Record(*previous, flipped, kind.buttons, 0, 0));
                *previous = flipped;
            }
            state->reportMiddle = *previous & 4;
            return out;
        }
        case SerialProtocol::BallPoint: {
            if (b.size() < 4) return out;
            ULONG raw = ((b[0] >> 5) & 1) | (((b[0] >> 4) & 1) << 1);
            // Nine bits: the sign in the fourth byte, bits 7-6 in the first.
            LONG x = ((b[3] & 1) ? -256 : 0) | ((b[0] & 0x03) << 6) | (b[1] & 0x3F);
            LONG y = ((b[3] & 2) ? -256 : 0) | ((b[0] & 0x0C) << 4) | (b[2] & 0x3F);
            out.push_back(Record(*previous, raw, kind.buttons, x, y));
            *previous = raw;
            return out;
        }
        case SerialProtocol::Wheel: {
            if (b.size() < 4) return out;
            ULONG raw = ((b[0] >> 5) & 1) | (((b[0] >> 4) & 1) << 1) | (((b[3] >> 4) & 1) << 2);
            LONG wheel = 0;
            if ((b[3] & 0x20) && kind.buttons == 5) {
                // Buttons 4 and 5 coded in bits 3-0; no wheel in this packet.
                switch (b[3] & 0x0F) {
                    case 0x0:
                        raw |= 0x18;
                        break;
                    case 0x1:
                        raw |= 0x08;
                        break;
                    case 0xF:
                        raw |= 0x10;
                        break;
                    default:
                        break;
                }
            } else if (b[3] & 0x20) {
                if (b.size() < 5) return out;
                wheel = Signed8(static_cast<UCHAR>((b[4] << 4) | (b[3] & 0x0F)));
            } else {
                wheel = Signed4(b[3] & 0x0F);
            }
            LONG x = Signed8(static_cast<UCHAR>(((b[0] & 0x03) << 6) | (b[1] & 0x3F)));
            LONG y = Signed8(static_cast<UCHAR>(((b[0] & 0x0C) << 4) | (b[2] & 0x3F)));
            ExpectedRecord r = Record(*previous, raw, kind.buttons, x, y);
            // One step of 120 whatever the count; a negative count on the
            // line is a turn away from the user.
            if (wheel != 0) {
                r.buttonFlags |= MOUSE_WHEEL;
                r.buttonData = wheel < 0 ? kWheelUp : kWheelDown;
            }
            out.push_back(r);
            *previous = raw;
            return out;
        }
        case SerialProtocol::FiveByte: {
            // Two records, each with one of the packet's movements; the
            // buttons (inverted on the line) come with the first.
            if (b.size() < 3) return out;
            ULONG raw = ((((b[0] >> 2) & 1) | ((b[0] & 1) << 2) | (b[0] & 2)) ^ 7);
            out.push_back(Record(*previous, raw, kind.buttons, Signed8(b[1]), -Signed8(b[2])));
            *previous = raw;
            if (b.size() < 5) return out;
            out.push_back(Record(raw, raw, kind.buttons, Signed8(b[3]), -Signed8(b[4])));
            return out;
        }
        case SerialProtocol::CSeries: {
            if (b.size() < 3) return out;
            ULONG raw = ((b[0] >> 2) & 1) | ((b[0] & 1) << 1) | (((b[0] >> 1) & 1) << 2);
            LONG x = (b[0] & 0x10) ? b[1] : -static_cast<LONG>(b[1]);
            LONG y = (b[0] & 0x08) ? -static_cast<LONG>(b[2]) : b[2];
            out.push_back(Record(*previous, raw, kind.buttons, x, y));
            *previous = raw;
            return out;
        }
    }
    return out;
}

ExpectedRecord Ps2RecordOf(int deviceId, const sim::Ps2Mouse::SentPacket& packet, ULONG* previous) {
    // A device-ID-4 mouse reports five buttons; the others three.
    ULONG buttons = packet.buttons & (deviceId == 4 ? 0x1Fu : 0x07u);
    ExpectedRecord r;
    r.buttonFlags = TransitionFlags(*previous, buttons, 5);
    *previous = buttons;
    r.x = packet.dx;
    r.y = packet.dy;
    // auxhook passes an extended packet's first byte 0xAA unchanged, so that
    // the port driver can tell a replugged mouse announcing itself (0xAA
    // 0x00); the port driver then reads button 5 in bit 7 as the Y overflow
    // and the record's Y as the overflow's limit. (A second byte of 0x00 is
    // taken for the announcement: the mouse is reset.)
    if (deviceId == 4 && packet.mode == 5 && !packet.bytes.empty() && packet.bytes[0] == 0xAA) r.y = 0x100;
    LONG z = 0;
    if (packet.bytes.size() >= 4) {
        UCHAR fourth = packet.bytes[3];
        z = deviceId == 4 ? Signed4(fourth & 0x0F) : Signed8(fourth);
    }
    if (z != 0) {
        r.buttonFlags |= MOUSE_WHEEL;
        r.buttonData = static_cast<USHORT>(-z * 120);
    }
    return r;
}

bool SameRecord(const ExpectedRecord& e, const MOUSE_INPUT_DATA& a) {
    return a.ButtonFlags == e.buttonFlags && a.ButtonData == e.buttonData && a.RawButtons == e.rawButtons &&
           a.LastX == e.x && a.LastY == e.y;
}

std::string Describe(const ExpectedRecord& r) {
    char text[128];
    std::snprintf(text, sizeof(text), "(%ld, %ld) flags 0x%04X data 0x%04X raw 0x%02lX", static_cast<long>(r.x),
                  static_cast<long>(r.y), r.buttonFlags, r.buttonData, static_cast<unsigned long>(r.rawButtons));
    return text;
}

std::string Describe(const MOUSE_INPUT_DATA& r) {
    ExpectedRecord e;
    e.buttonFlags = r.ButtonFlags;
    e.buttonData = r.ButtonData;
    e.rawButtons = r.RawButtons;
    e.x = r.LastX;
    e.y = r.LastY;
    return Describe(e);
}

std::string MalformedRecord(const MOUSE_INPUT_DATA& r, unsigned buttons, bool wheel) {
    if (r.UnitId != 0 || r.Flags != MOUSE_MOVE_RELATIVE || r.ExtraInformation != 0) {
        return "UnitId, Flags or ExtraInformation not 0";
    }
    USHORT allowed = static_cast<USHORT>((1u << (2 * buttons)) - 1);
    if (wheel) allowed |= MOUSE_WHEEL;
    if (r.ButtonFlags & ~allowed) return "a transition flag for a button or wheel the mouse does not have";
    bool hasWheel = (r.ButtonFlags & MOUSE_WHEEL) != 0;
    if (hasWheel != (r.ButtonData != 0)) return "wheel data without the wheel flag, or the flag without data";
    // Each button goes down or up in one record, not both.
    for (unsigned i = 0; i < 5; ++i) {
        if (((r.ButtonFlags >> (2 * i)) & 3) == 3) return "a button both pressed and released in one record";
    }
    return "";
}

}  // namespace stress
