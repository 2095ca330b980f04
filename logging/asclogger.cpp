/*
 * Writes CAN and LIN traffic as an ASC text log. zmcli_asc_open creates the file and writes its
 * header; zmcli_asc_begin sets the base time, lists the channel mapping and opens the trigger
 * block; the write functions append one line per record; zmcli_asc_close ends the block and frees
 * the writer. Each line is first formatted into a 512-byte stack buffer through the bounded Out
 * appender, then written with one fwrite. A failed fputs, fprintf, fwrite or fclose sets the
 * writer's io_error, and it stays set, so later calls return -1 and close reports the failure.
 * Times print as seconds since the base time and are clamped at 0.
 */
#include "logging/asclogger.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Records a negative stdio result in the writer's io_error flag, which is never cleared, and tells
// the caller whether this call succeeded.
bool io(ZMCLI_AscWriter* w, int rc) {
    if (rc < 0) w->io_error = 1;
    return rc >= 0;
}

// Appends with bounds; false when out of room.
struct Out {
    char* p;
    size_t size;
    size_t n = 0;
    // Formats at offset n. vsnprintf always keeps room for its terminator, so a result of size - n
    // or more means the text was cut; the call then fails without advancing n. As a result n stays
    // below size, and out is terminated after any successful add.
    __attribute__((format(printf, 2, 3))) bool add(const char* fmt, ...) {
        // Only reachable with size 0, where vsnprintf would have no room at all.
        if (n >= size) return false;
        va_list ap;
        va_start(ap, fmt);
        int rc = std::vsnprintf(p + n, size - n, fmt, ap);
        va_end(ap);
        if (rc < 0 || static_cast<size_t>(rc) >= size - n) return false;
        n += static_cast<size_t>(rc);
        return true;
    }
};

} // namespace

// Writes a 16-byte serial number as text up to its first NUL when every byte before that NUL is
// printable. Otherwise it writes hex of all 16 bytes. With no NUL, all 16 bytes are used. Example:
// 'Z','M','0','1' followed by NULs gives ZM01, while a 0x07 in that text part gives 32 hex digits.
void zmcli_asc_serial_text(const char sn[16], char* out, size_t size) {
    size_t len = strnlen(sn, 16);
    if (len == 0) len = 16;
    bool printable = true;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(sn[i]);
        if (c < 32 || c > 126) printable = false;
    }
    Out o{out, size};
    // Leaves out as a valid empty string if the first add does not fit.
    if (size) out[0] = '\0';
    if (printable) {
        o.add("%.*s", static_cast<int>(len), sn);
        return;
    }
    // Each byte becomes two uppercase hex digits, so 16 bytes give 32. When out is too small,
    // digits that no longer fit are dropped and the ones before them stay.
    for (size_t i = 0; i < 16 && o.n < 48; ++i) o.add("%02X", static_cast<unsigned char>(sn[i]));
}

// Formats one CAN record as an ASC line and returns its length. It returns -1 for a non-CAN record
// or when the line does not fit in size. FD frames (FDF set) use the CANFD layout with BRS, ESI,
// code and length; classic frames use the short layout. ESI is read from control bit 8.
int zmcli_asc_format_frame(char* out, size_t size, const ZM_DataTypeDef* rec, int channel, double seconds) {
    if (!out || !rec || (rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return -1;
    const ZM_CanMessageTypeDef& m = rec->payload.can;
    const uint32_t ctrl = m.ctrl.value;
    const bool ext = ctrl & ZM_CAN_CTRL_IDE, rtr = ctrl & ZM_CAN_CTRL_RTR;
    const bool brs = ctrl & ZM_CAN_CTRL_BRS, esi = ctrl & (1u << 8);
    // The low four bits are the length code, and ZM_DLC_LENGTHS turns it into a byte count.
    const unsigned dlc = ctrl & 0x0F;
    const uint32_t id = ZM_CanIdDecode(m.id.value, ext);
    const char* dir = (rec->type & ZM_DATA_FLAG_ECHO) ? "Tx" : "Rx";
    Out o{out, size};
    if (ctrl & ZM_CAN_CTRL_FDF) {
        const unsigned len = ZM_DLC_LENGTHS[dlc];
        // An extended identifier gets an x suffix. The %32s given an empty string writes a blank
        // 32-column field.
        if (!o.add("%.6f CANFD %3d %s    %8X%s %32s %d %d %x %2d ", seconds, channel, dir, id, ext ? "x" : "", "",
                   brs ? 1 : 0, esi ? 1 : 0, dlc, len))
            return -1;
        // A remote FD frame prints r in place of data bytes.
        if (rtr) {
            if (!o.add("r")) return -1;
        } else {
            for (unsigned i = 0; i < len; ++i)
                if (!o.add(i ? " %02X" : "%02X", m.payload[i])) return -1;
        }
        // BRS adds 0x2000 and ESI adds 0x4000 on top of 0x1000, so with both set the line shows
        // 00007000.
        unsigned flags = 0x1000 | (brs ? 0x2000 : 0) | (esi ? 0x4000 : 0);
        if (!o.add(" %8d %4d %08X %8X %8d %8d %8d %8d\n", 0, len, flags, 0, 0, 0, 0, 0)) return -1;
        return static_cast<int>(o.n);
    }
    if (!o.add("%.6f %2d  ", seconds, channel)) return -1;
    if (ext) {
        char idtext[16];
        // The x is joined to the identifier before padding so that the pair fills the 8-column
        // field together. For example, 0x1AB prints as 1ABx followed by four spaces.
        std::snprintf(idtext, sizeof idtext, "%Xx", id);
        if (!o.add("%-8s", idtext)) return -1;
    } else if (!o.add("%-8X", id)) {
        return -1;
    }
    if (!o.add(" %4s ", dir)) return -1;
    if (rtr) {
        if (!o.add("r %x", dlc)) return -1;
    } else {
        if (!o.add("d %x", dlc)) return -1;
        // Classic lines show at most 8 data bytes, even for a code that maps to more.
        unsigned len = ZM_DLC_LENGTHS[dlc] > 8 ? 8 : ZM_DLC_LENGTHS[dlc];
        for (unsigned i = 0; i < len; ++i)
            if (!o.add(" %02X", m.payload[i])) return -1;
    }
    if (!o.add("\n")) return -1;
    return static_cast<int>(o.n);
}

// Returns nullptr for an empty path, a failed allocation, or a file that cannot be opened or whose
// header cannot be written.
ZMCLI_AscWriter* zmcli_asc_open(const char* path) {
    if (!path || !*path) return nullptr;
    ZMCLI_AscWriter* w = new (std::nothrow) ZMCLI_AscWriter{};
    if (!w) return nullptr;
    w->fp = std::fopen(path, "w");
    if (!w->fp) {
        delete w;
        return nullptr;
    }
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // Converts to a 12-hour clock: hour 0 prints as 12 am, hour 13 as 1 pm.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    io(w, std::fprintf(w->fp, "date %s %s %d %d:%02d:%02d %s %d\n", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                       tm.tm_mday, hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "am" : "pm", tm.tm_year + 1900));
    io(w, std::fputs("base hex  timestamps absolute\n", w->fp));
    io(w, std::fputs("no internal events logged\n", w->fp));
    io(w, std::fputs("// version 8.1.0\n", w->fp));
    // Pushed out now so an unwritable target fails at creation.
    if (std::fflush(w->fp) != 0 || w->io_error) {
        std::fclose(w->fp);
        delete w;
        return nullptr;
    }
    return w;
}

// Call after open and before any write. Stores the base time that every later timestamp is
// measured from, and lists each channel as chN (counting from 1) with its serial text and port.
// With count 0 or less, only the heading and the block start are written.
int zmcli_asc_begin(ZMCLI_AscWriter* w, const ZMCLI_AscChannel* channels, int count, uint64_t base_time_ns) {
    if (!w || (count > 0 && !channels)) return -1;
    w->base_time = base_time_ns;
    io(w, std::fputs("// channel mapping (logical = SN/port physical):\n", w->fp));
    for (int i = 0; i < count; ++i) {
        // Big enough for the 32 hex digits of a non-printable serial.
        char sn[64];
        zmcli_asc_serial_text(channels[i].sn, sn, sizeof sn);
        io(w, std::fprintf(w->fp, "//   ch%d = SN%s/port%d\n", i + 1, sn, channels[i].port));
    }
    io(w, std::fputs("Begin Triggerblock\n", w->fp));
    return w->io_error ? -1 : 0;
}

int zmcli_asc_write(ZMCLI_AscWriter* w, const ZM_DataTypeDef* rec, int channel, uint64_t time_ns) {
    // Returns 0 when skipping a non-CAN record and 1 after writing a line.
    if (!w || !rec || channel < 1) return -1;
    if ((rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return 0;
    // Times before the base clamp to 0. For example, 1,500,000,000 ns after the base prints as
    // 1.500000.
    double seconds = time_ns > w->base_time ? static_cast<double>(time_ns - w->base_time) / 1e9 : 0.0;
    char line[512];
    int n = zmcli_asc_format_frame(line, sizeof line, rec, channel, seconds);
    if (n < 0) return -1;
    if (std::fwrite(line, 1, static_cast<size_t>(n), w->fp) != static_cast<size_t>(n)) w->io_error = 1;
    return w->io_error ? -1 : 1;
}

int zmcli_asc_write_record(ZMCLI_AscWriter* w, ZM_ChannelHandle channel_handle, const ZM_DataTypeDef* rec,
                           int channel) {
    if (!w || !rec) return -1;
    uint64_t time_ns = 0;
    // Falls back to the host PTP clock when the record's own PTP timestamp cannot be read.
    if (ZM_GetDataPtpTimestamp(channel_handle, rec, &time_ns) != ZM_ERROR_OK) time_ns = ZM_GetHostPtpTime();
    return zmcli_asc_write(w, rec, channel, time_ns);
}

// Frees the writer even when the final write or fclose fails, so the pointer must not be used
// afterwards.
int zmcli_asc_close(ZMCLI_AscWriter* w) {
    if (!w) return -1;
    io(w, std::fputs("End TriggerBlock\n", w->fp));
    if (std::fclose(w->fp) != 0) w->io_error = 1;
    int rc = w->io_error ? -1 : 0;
    delete w;
    return rc;
}

// Formats one LIN record as an ASC line: the 6-bit identifier, up to 8 data bytes, the checksum,
// the bitrate and the checksum model. Timing fields the record lacks are written as zeros. Channel
// 1 is written as Li, any other as L followed by its number.
int zmcli_asc_format_lin_line(char* out, size_t size, const ZM_DataTypeDef* rec, int channel, double seconds,
                              unsigned bitrate) {
    if (!out || !rec || channel < 1 || (rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_LIN) return -1;
    const ZM_LinMessageTypeDef& m = rec->payload.lin;
    const char* dir = (rec->type & ZM_DATA_FLAG_ECHO) ? "Tx" : "Rx";
    unsigned dlc = m.ctrl & ZM_LIN_CTRL_DLC_MASK;
    // Capping the count at 8 limits how many data bytes are read and printed.
    if (dlc > 8) dlc = 8;
    Out o{out, size};
    bool ok = channel == 1 ? o.add("%.6f Li %02X %s %u", seconds, m.id & 0x3Fu, dir, dlc)
                           : o.add("%.6f L%d %02X %s %u", seconds, channel, m.id & 0x3Fu, dir, dlc);
    for (unsigned i = 0; ok && i < dlc; ++i) ok = o.add(" %02X", m.data[i]);
    ok = ok && o.add(" checksum = %02X header time = 0, full time = 0 SOF = 0.000000 BR = %u break = 0 0 EOH = "
                     "0.000000 EOB =",
                     m.checksum, bitrate);
    // Writes one zero time per data byte, matching the byte count printed above.
    for (unsigned i = 0; ok && i < dlc; ++i) ok = o.add(" 0.000000");
    ok = ok && o.add(" sim = 0 EOF = 0.000000 RBR = %u HBR = %.6f HSO = 0 RSO = 0 CSM = %s\n", bitrate,
                     static_cast<double>(bitrate), (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic");
    return ok ? static_cast<int>(o.n) : -1;
}

int zmcli_asc_write_lin(ZMCLI_AscWriter* w, const ZM_DataTypeDef* rec, int channel, uint64_t time_ns,
                        unsigned bitrate) {
    if (!w || !rec || channel < 1) return -1;
    if ((rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_LIN) return 0;
    // A writer that has already failed writes nothing more.
    if (w->io_error) return -1;
    double seconds = time_ns > w->base_time ? static_cast<double>(time_ns - w->base_time) / 1e9 : 0.0;
    char line[512];
    int n = zmcli_asc_format_lin_line(line, sizeof line, rec, channel, seconds, bitrate);
    if (n < 0) return -1;
    if (std::fwrite(line, 1, static_cast<size_t>(n), w->fp) != static_cast<size_t>(n)) w->io_error = 1;
    return w->io_error ? -1 : 1;
}
