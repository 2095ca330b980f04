/*
 * Converts between Modbus data and the typed values a ZMCLI_ModbusResource describes, and renders
 * decoded values as JSON objects. Decoding lays the registers out as bytes, applying word and byte
 * swap, then reads that buffer big-endian as a string, float, integer or bool, according to the
 * effective raw type, and applies scale and offset. Encoding runs the other way: it parses the
 * text, checks minimum and maximum, removes scale and offset, checks that the result fits the raw
 * type, writes it into the end of a zeroed byte buffer and turns that into registers. A resource
 * spans at most 125 registers (250 bytes). No function keeps state between calls.
 */
#include "engines/modbus/zmcli_modbus_codec.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The message is written only when a buffer with room is given, and snprintf truncates it to fit;
// the result is always -1, so callers can return it directly.
int fail(char* error, std::size_t size, const char* message) {
    if (error && size > 0) std::snprintf(error, size, "%s", message);
    return -1;
}

// "Int" does not match "Uint32", so this prefix test separates signed from unsigned type names.
bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Integer width in bits of an integer raw type or "Bool"; 0 for others.
int integer_width(const char* type) {
    // Bool occupies one whole register, read as a 16-bit integer.
    if (!std::strcmp(type, "Bool")) return 16;
    if (!std::strcmp(type, "Int8") || !std::strcmp(type, "Uint8")) return 8;
    if (!std::strcmp(type, "Int16") || !std::strcmp(type, "Uint16")) return 16;
    if (!std::strcmp(type, "Int32") || !std::strcmp(type, "Uint32")) return 32;
    if (!std::strcmp(type, "Int64") || !std::strcmp(type, "Uint64")) return 64;
    return 0;
}

// With word_swap the last register comes first, and byte_swap puts each register's low byte first.
// Example: registers {0x1234, 0x5678} with word_swap only give bytes 56 78 12 34. The bytes array
// must hold 2 * register_count bytes.
void registers_to_bytes(const ZMCLI_ModbusResource* r, const uint16_t* regs, uint8_t* bytes) {
    const unsigned n = r->register_count;
    for (unsigned i = 0; i < n; ++i) {
        uint16_t v = regs[r->word_swap ? n - 1 - i : i];
        uint8_t hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
        bytes[2 * i] = r->byte_swap ? lo : hi;
        bytes[2 * i + 1] = r->byte_swap ? hi : lo;
    }
}

// The exact inverse of registers_to_bytes under the same flags, so an encoded value decodes back
// to itself.
void bytes_to_registers(const ZMCLI_ModbusResource* r, const uint8_t* bytes, uint16_t* regs) {
    const unsigned n = r->register_count;
    for (unsigned i = 0; i < n; ++i) {
        uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
        uint16_t v = r->byte_swap ? static_cast<uint16_t>((b << 8) | a) : static_cast<uint16_t>((a << 8) | b);
        regs[r->word_swap ? n - 1 - i : i] = v;
    }
}

void set_text(char* out, std::size_t size, const char* text) {
    std::snprintf(out, size, "%s", text);
}

// 17 significant digits are enough for any double to read back unchanged.
void print_double(char* out, std::size_t size, double v) {
    std::snprintf(out, size, "%.17g", v);
}

// Only these exact lowercase words are accepted; "True" or " 1" are refused.
bool parse_word_bool(const char* text, int* out) {
    if (!std::strcmp(text, "true") || !std::strcmp(text, "1") || !std::strcmp(text, "on")) {
        *out = 1;
        return true;
    }
    if (!std::strcmp(text, "false") || !std::strcmp(text, "0") || !std::strcmp(text, "off")) {
        *out = 0;
        return true;
    }
    return false;
}

// A plain decimal number, consumed whole and finite (no hex, inf or nan).
bool parse_decimal(const char* text, double* out) {
    if (!*text) return false;
    // The character filter stops strtod from accepting hex, "inf", "nan" or leading spaces; the
    // strtod checks then refuse partial parses and out-of-range values such as "1e999".
    for (const char* p = text; *p; ++p)
        if (!std::strchr("+-.0123456789eE", *p)) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// U+FFFD, the replacement character, in its three UTF-8 bytes.
void append_utf8_replacement(std::string& out) {
    out.append("\xEF\xBF\xBD");
}

} // namespace

// Table numbers 1 to 4 have names; any other number gives "unknown".
const char* zmcli_modbus_table_name(int32_t table) {
    switch (table) {
    case 1:
        return "coils";
    case 2:
        return "discrete-inputs";
    case 3:
        return "holding-registers";
    case 4:
        return "input-registers";
    default:
        return "unknown";
    }
}

// An empty raw_type means the value travels on the wire in its value_type; a null resource gives
// "".
const char* zmcli_modbus_effective_raw_type(const ZMCLI_ModbusResource* r) {
    if (!r) return "";
    return r->raw_type[0] ? r->raw_type : r->value_type;
}

// Counts by type: Int32 needs 2 registers, Int64 and Float64 need 4, and 8-bit, 16-bit and Bool
// types need 1. String, unknown names and null give 0.
int zmcli_modbus_type_registers(const char* t) {
    if (!t) return 0;
    if (!std::strcmp(t, "Float32")) return 2;
    if (!std::strcmp(t, "Float64")) return 4;
    int w = integer_width(t);
    if (w == 0) return 0;
    return w <= 16 ? 1 : w / 16;
}

int zmcli_modbus_decode_value(const ZMCLI_ModbusResource* r, const uint8_t* bits, const uint16_t* registers,
                              ZMCLI_ModbusValue* v, char* error, std::size_t error_size) {
    if (!r || !v) return fail(error, error_size, "invalid codec argument");
    // Zeroing first leaves the fields of the kinds not chosen at 0 and the strings empty.
    std::memset(v, 0, sizeof *v);
    // For bit tables only the low bit of bits[0] is used.
    if (r->table == ZMCLI_MODBUS_TABLE_COILS || r->table == ZMCLI_MODBUS_TABLE_DISCRETE_INPUTS) {
        if (!bits) return fail(error, error_size, "bit data is required");
        v->kind = ZMCLI_MODBUS_VALUE_BOOLEAN;
        v->boolean = bits[0] & 1;
        v->scaled = v->boolean;
        set_text(v->raw_text, sizeof v->raw_text, v->boolean ? "true" : "false");
        return 0;
    }
    // The cap of 125 registers keeps 2 * register_count within the 250-byte buffers used below.
    if (!registers || r->register_count > 125) return fail(error, error_size, "register data is required");
    if (r->bit >= 0) {
        if (r->bit > 15 || r->register_count < 1) return fail(error, error_size, "invalid codec argument");
        // The bit of the register as received, before any byte or word swap.
        v->kind = ZMCLI_MODBUS_VALUE_BOOLEAN;
        v->boolean = (registers[0] >> r->bit) & 1;
        v->scaled = v->boolean;
        set_text(v->raw_text, sizeof v->raw_text, v->boolean ? "true" : "false");
        return 0;
    }
    uint8_t bytes[250];
    const unsigned nbytes = 2u * r->register_count;
    registers_to_bytes(r, registers, bytes);
    const char* type = zmcli_modbus_effective_raw_type(r);

    if (!std::strcmp(type, "String")) {
        // Trailing NUL padding is dropped. An inner NUL stays in v->string, but raw_text, copied
        // with %s, ends at it.
        unsigned len = nbytes;
        while (len > 0 && bytes[len - 1] == 0) --len;
        std::memcpy(v->string, bytes, len);
        v->string[len] = '\0';
        v->kind = ZMCLI_MODBUS_VALUE_STRING;
        set_text(v->raw_text, sizeof v->raw_text, v->string);
        return 0;
    }
    double raw;
    // Float32 needs exactly 2 registers and Float64 exactly 4; any other count falls through to
    // the integer branch, where integer_width gives 0 and the call fails as unsupported.
    if (!std::strcmp(type, "Float32") && r->register_count == 2) {
        // The bytes are read big-endian after swapping, so 3F 80 00 00 gives 1.0f.
        uint32_t u = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
        float f;
        std::memcpy(&f, &u, sizeof f);
        raw = f;
        v->kind = ZMCLI_MODBUS_VALUE_FLOAT;
        print_double(v->raw_text, sizeof v->raw_text, raw);
    } else if (!std::strcmp(type, "Float64") && r->register_count == 4) {
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = (u << 8) | bytes[i];
        std::memcpy(&raw, &u, sizeof raw);
        v->kind = ZMCLI_MODBUS_VALUE_FLOAT;
        print_double(v->raw_text, sizeof v->raw_text, raw);
    } else {
        // The integer is taken from the last w/8 bytes and any leading bytes are ignored. For
        // example, an Int16 over 2 registers reads only bytes 2 and 3.
        const int w = integer_width(type);
        if (w == 0 || nbytes < static_cast<unsigned>(w / 8))
            return fail(error, error_size, "unsupported EdgeX raw type");
        uint64_t u = 0;
        for (unsigned i = nbytes - w / 8; i < nbytes; ++i) u = (u << 8) | bytes[i];
        if (!std::strcmp(type, "Bool")) {
            v->kind = ZMCLI_MODBUS_VALUE_BOOLEAN;
            v->boolean = u != 0;
            raw = v->boolean;
            set_text(v->raw_text, sizeof v->raw_text, v->boolean ? "1" : "0");
        } else if (starts_with(type, "Int")) {
            int64_t s;
            if (w < 64) {
                const uint64_t sign = uint64_t{1} << (w - 1);
                // Sign extension without branches. For w = 8 and u = 0xFF, sign is 0x80 and u ^
                // sign is 0x7F; 0x7F - 0x80 wraps to all ones, which is -1.
                s = static_cast<int64_t>((u ^ sign) - sign);
            } else {
                s = static_cast<int64_t>(u);
            }
            v->kind = ZMCLI_MODBUS_VALUE_SIGNED;
            v->signed_value = s;
            raw = static_cast<double>(s);
            // The limit leaves one byte of raw_text for the terminator written next.
            auto res = std::to_chars(v->raw_text, v->raw_text + sizeof v->raw_text - 1, s);
            *res.ptr = '\0';
        } else {
            v->kind = ZMCLI_MODBUS_VALUE_UNSIGNED;
            v->unsigned_value = u;
            raw = static_cast<double>(u);
            auto res = std::to_chars(v->raw_text, v->raw_text + sizeof v->raw_text - 1, u);
            *res.ptr = '\0';
        }
    }
    // Example: a raw value of 250 with scale 0.1 and offset -40 is scaled to -15. raw_text keeps
    // the unscaled form.
    v->scaled = raw * r->scale + r->offset;
    // The value type overrides the kind taken from the raw type, so a scaled integer with a Float
    // value type is rendered from scaled.
    if (!std::strcmp(r->value_type, "Bool")) {
        v->kind = ZMCLI_MODBUS_VALUE_BOOLEAN;
        v->boolean = v->scaled != 0;
    } else if (starts_with(r->value_type, "Float")) {
        v->kind = ZMCLI_MODBUS_VALUE_FLOAT;
    }
    return 0;
}

int zmcli_modbus_encode_value(const ZMCLI_ModbusResource* r, const char* text, uint8_t* coil, uint16_t* registers,
                              char* error, std::size_t error_size) {
    if (!r || !text || !*text) return fail(error, error_size, "value is required");
    // Only the exact string "R" blocks writes; any other read_write value passes.
    if (!std::strcmp(r->read_write, "R")) return fail(error, error_size, "resource is read-only");
    // A coil is written as one bit through coil, and registers are not touched.
    if (r->table == ZMCLI_MODBUS_TABLE_COILS) {
        int b;
        if (!parse_word_bool(text, &b)) return fail(error, error_size, "coil value must be boolean");
        if (!coil) return fail(error, error_size, "invalid codec argument");
        *coil = static_cast<uint8_t>(b);
        return 0;
    }
    // Discrete inputs and input registers cannot be written, so this refuses them.
    if (r->table != ZMCLI_MODBUS_TABLE_HOLDING_REGISTERS)
        return fail(error, error_size, "resource table is not writable");
    if (!registers || r->register_count > 125) return fail(error, error_size, "invalid codec argument");
    const unsigned nbytes = 2u * r->register_count;
    // Zeroing gives a value narrower than its span leading zero bytes, and gives strings NUL
    // padding.
    uint8_t bytes[250] = {};
    const char* type = zmcli_modbus_effective_raw_type(r);
    if (!std::strcmp(type, "String")) {
        std::size_t len = std::strlen(text);
        // A string may fill the whole span exactly, with no terminator.
        if (len > nbytes) return fail(error, error_size, "string exceeds register span");
        std::memcpy(bytes, text, len);
        bytes_to_registers(r, bytes, registers);
        return 0;
    }
    double value;
    if (!std::strcmp(r->value_type, "Bool") || !std::strcmp(type, "Bool")) {
        int b;
        if (!parse_word_bool(text, &b)) return fail(error, error_size, "boolean value is invalid");
        value = b;
    } else if (!parse_decimal(text, &value)) {
        return fail(error, error_size, "value must be numeric");
    }
    // The limits apply to the engineering value, before scale and offset are removed.
    if ((r->has_minimum && value < r->minimum) || (r->has_maximum && value > r->maximum))
        return fail(error, error_size, "value is outside EdgeX minimum/maximum");
    if (r->scale == 0) return fail(error, error_size, "resource scale cannot be zero");
    if (r->bit >= 0)
        return fail(error, error_size,
                    "bit-in-register write requires read-modify-write and is not available as a blind write");
    // Example: the value -15 with offset -40 and scale 0.1 gives 250, give or take floating-point
    // error that the 1e-9 check below absorbs.
    const double raw = (value - r->offset) / r->scale;
    if (!std::strcmp(type, "Float32") || !std::strcmp(type, "Float64")) {
        // The sixth character tells "Float32" from "Float64".
        const bool single = type[5] == '3';
        const unsigned width = single ? 4 : 8;
        if (nbytes < width) return fail(error, error_size, "unsupported EdgeX raw type");
        uint64_t u;
        if (single) {
            float f = static_cast<float>(raw);
            // A finite value that does not fit a single float would go out as infinity.
            if (!std::isfinite(f)) return fail(error, error_size, "scaled value overflows the raw type");
            uint32_t u32;
            std::memcpy(&u32, &f, sizeof u32);
            u = u32;
        } else {
            if (!std::isfinite(raw)) return fail(error, error_size, "scaled value overflows the raw type");
            std::memcpy(&u, &raw, sizeof u);
        }
        // The float's bits go big-endian into the last 4 or 8 bytes of the span.
        for (unsigned i = 0; i < width; ++i) bytes[nbytes - 1 - i] = static_cast<uint8_t>(u >> (8 * i));
        bytes_to_registers(r, bytes, registers);
        return 0;
    }
    const int w = integer_width(type);
    if (w == 0 || nbytes < static_cast<unsigned>(w / 8)) return fail(error, error_size, "unsupported EdgeX raw type");
    const bool is_signed = starts_with(type, "Int");
    uint64_t u;
    // With no scaling and matching types, the text is parsed as an integer so that 64-bit values
    // past double's 53-bit precision stay exact. Text that parse_decimal accepted, such as "1.0"
    // or "1e3", is refused here as overflowing, because from_chars stops before the end.
    if (r->scale == 1 && r->offset == 0 && !std::strcmp(r->value_type, type) &&
        (starts_with(type, "Int") || starts_with(type, "Uint"))) {
        const char* end = text + std::strlen(text);
        if (is_signed) {
            int64_t s;
            // from_chars does not accept a leading '+', so it is skipped.
            const char* first = text[0] == '+' ? text + 1 : text;
            auto res = std::from_chars(first, end, s, 10);
            // The limits are those of a w-bit two's-complement integer, for example -128 to 127
            // for Int8.
            const int64_t lo = w == 64 ? INT64_MIN : -(int64_t{1} << (w - 1));
            const int64_t hi = w == 64 ? INT64_MAX : (int64_t{1} << (w - 1)) - 1;
            if (res.ec != std::errc() || res.ptr != end || s < lo || s > hi)
                return fail(error, error_size, "signed raw value overflows");
            u = static_cast<uint64_t>(s);
        } else {
            const char* p = text[0] == '+' ? text + 1 : text;
            auto res = std::from_chars(p, end, u, 10);
            const uint64_t hi = w == 64 ? UINT64_MAX : (uint64_t{1} << w) - 1;
            // A leading '-' is refused for unsigned types.
            if (text[0] == '-' || res.ec != std::errc() || res.ptr != end || u > hi)
                return fail(error, error_size, "unsigned raw value overflows");
        }
    } else {
        // After unscaling, the value must be within 1e-9 of an integer. For example, 1.05 with
        // scale 0.1 gives 10.5 and is refused.
        const double rounded = std::round(raw);
        if (std::fabs(rounded - raw) > 1e-9)
            return fail(error, error_size, "scaled value cannot be represented exactly");
        if (is_signed) {
            // The upper bounds are exclusive powers of two, so 2^63 for Int64 is refused before
            // the cast to int64_t.
            const double lo = -std::ldexp(1.0, w - 1);
            const double hi = std::ldexp(1.0, w - 1); // exclusive
            if (rounded < lo || rounded >= hi) return fail(error, error_size, "signed raw value overflows");
            u = static_cast<uint64_t>(static_cast<int64_t>(rounded));
        } else {
            const double hi = std::ldexp(1.0, w); // exclusive
            if (rounded < 0 || rounded >= hi) return fail(error, error_size, "unsigned raw value overflows");
            u = static_cast<uint64_t>(rounded);
        }
    }
    // Only the type's own bytes, so an Int8 of -1 is the register 0x00FF.
    for (int i = 0; i < w / 8; ++i) bytes[nbytes - 1 - i] = static_cast<uint8_t>(u >> (8 * i));
    bytes_to_registers(r, bytes, registers);
    return 0;
}

void zmcli_modbus_json_escape(std::string& out, const char* text) {
    if (!text) return;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        unsigned char c = *s;
        if (c < 0x80) {
            switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\r':
                out.append("\\r");
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out.append(buf);
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++s;
            continue;
        }
        // Multi-byte sequence: take it only when well formed (no overlong
        // forms, surrogates or code points above U+10FFFF).
        int len = 0;
        uint32_t cp = 0, min = 0;
        // Lead bytes C0, C1 and F5 to FF are left with len 0 and replaced, since they can only
        // start overlong or out-of-range sequences.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
            min = 0x10000;
        }
        int i = 1;
        if (len) {
            for (; i < len; ++i) {
                // A sequence cut short by the end of the string stops at its NUL terminator, which
                // is no continuation byte, so reading never passes the end.
                if ((s[i] & 0xC0) != 0x80) break;
                cp = (cp << 6) | (s[i] & 0x3F);
            }
        }
        if (len && i == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            out.append(reinterpret_cast<const char*>(s), static_cast<std::size_t>(len));
            s += len;
        } else {
            // Example: E2 82 followed by 'A' stops with i = 2, so two bytes are replaced by one
            // U+FFFD and 'A' is handled next.
            append_utf8_replacement(out);
            // Skip the lead byte and the continuation bytes that belonged to it.
            s += len ? i : 1;
        }
    }
}

// Writes one JSON object holding name, value_type, raw text, value and unit, plus mapped when it
// is given; a null resource or value appends nothing.
void zmcli_modbus_render_value(std::string& out, const ZMCLI_ModbusResource* r, const ZMCLI_ModbusValue* v,
                               const char* mapped) {
    if (!r || !v) return;
    out.append("{\"name\":\"");
    zmcli_modbus_json_escape(out, r->name);
    out.append("\",\"value_type\":\"");
    zmcli_modbus_json_escape(out, r->value_type);
    out.append("\",\"raw\":\"");
    zmcli_modbus_json_escape(out, v->raw_text);
    out.append("\",\"value\":");
    char num[40];
    switch (v->kind) {
    case ZMCLI_MODBUS_VALUE_BOOLEAN:
        out.append(v->boolean ? "true" : "false");
        break;
    case ZMCLI_MODBUS_VALUE_STRING:
        out.push_back('"');
        zmcli_modbus_json_escape(out, v->string);
        out.push_back('"');
        break;
    default:
        // An unscaled integer is printed from its stored integer, because going through scaled
        // would round values above 2^53.
        if (v->kind == ZMCLI_MODBUS_VALUE_SIGNED && r->scale == 1 && r->offset == 0) {
            auto res = std::to_chars(num, num + sizeof num, static_cast<long long>(v->signed_value));
            out.append(num, res.ptr);
        } else if (v->kind == ZMCLI_MODBUS_VALUE_UNSIGNED && r->scale == 1 && r->offset == 0) {
            auto res = std::to_chars(num, num + sizeof num, static_cast<unsigned long long>(v->unsigned_value));
            out.append(num, res.ptr);
        } else if (!std::isfinite(v->scaled)) {
            out.append("null"); // JSON has no NaN or infinity
        } else {
            // Scaled and float values are printed with 17 significant digits, so they read back
            // unchanged.
            std::snprintf(num, sizeof num, "%.17g", v->scaled);
            out.append(num);
        }
    }
    out.append(",\"unit\":\"");
    zmcli_modbus_json_escape(out, r->units);
    out.push_back('"');
    // The mapped field appears only when a mapped text is passed.
    if (mapped) {
        out.append(",\"mapped\":\"");
        zmcli_modbus_json_escape(out, mapped);
        out.push_back('"');
    }
    out.push_back('}');
}
