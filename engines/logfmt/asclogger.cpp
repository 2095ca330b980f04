/*
 * Formats CAN and LIN records as lines of an ASC text log and writes them to a file through a 256
 * KiB buffer. A writer is opened first, which writes the date and header lines and flushes them at
 * once. Then zmcli_asc_begin sets the base time and writes the channel map and the trigger-block
 * start. The write calls append record lines with times relative to that base, and close appends
 * the end marker, flushes, and reports how many record lines reached the file. The standalone
 * format functions reuse the same line builders to fill a caller's buffer without a writer.
 */
#include "engines/logfmt/asclogger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// append flushes whenever the next line would not fit, so lines are never split across two writes.
constexpr size_t kBufferSize = 256 * 1024;

// Writes the buffer. On a failure (a full disk) the file is cut back to its
// last whole line and only the record lines wholly written are counted.
int flush_buffer(ZMCLI_AscWriter* w) {
    // io_error is sticky: after one failed write, every later flush and append fails and nothing
    // more is written.
    if (w->io_error) return -1;
    size_t done = 0;
    while (done < w->fill) {
        const ssize_t n = ::write(w->fd, w->buf + done, w->fill - done);
        // EINTR retries; zero or any other error stops the loop with done short of fill.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    auto newlines = [&](size_t from, size_t to) {
        uint64_t c = 0;
        for (size_t i = from; i < to; ++i) c += w->buf[i] == '\n';
        return c;
    };
    if (done < w->fill) {
        w->io_error = 1;
        // rec_lo..rec_hi spans the pending record lines, so the newlines within it below done
        // count the records whose lines were wholly written.
        if (w->records_pending > 0 && done > w->rec_lo)
            w->records_written += newlines(w->rec_lo, done < w->rec_hi ? done : w->rec_hi);
        size_t keep = done;
        while (keep > 0 && w->buf[keep - 1] != '\n') --keep;
        w->file_bytes += keep;
        if (keep < done && ::ftruncate(w->fd, static_cast<off_t>(w->file_bytes)) != 0) {
            // Nothing more to do: the file keeps a partial last line.
        }
    } else {
        w->file_bytes += done;
        // The whole buffer was written, so every pending record counts.
        w->records_written += w->records_pending;
    }
    // The buffer is emptied even after a failure; the next record sets rec_lo afresh because
    // records_pending is 0.
    w->fill = 0;
    w->records_pending = 0;
    return w->io_error ? -1 : 0;
}

bool append(ZMCLI_AscWriter* w, const char* text, size_t n, bool record) {
    if (w->io_error) return false;
    if (w->fill + n > kBufferSize && flush_buffer(w) != 0) return false;
    if (record) {
        // The first record after a flush fixes the start of the span; rec_hi follows the end of
        // each later record.
        if (w->records_pending == 0) w->rec_lo = w->fill;
        w->rec_hi = w->fill + n;
        w->records_pending++;
    }
    std::memcpy(w->buf + w->fill, text, n);
    w->fill += n;
    return true;
}

__attribute__((format(printf, 2, 3))) bool appendf(ZMCLI_AscWriter* w, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // A line that would be truncated is refused instead of being written in part.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return false;
    return append(w, line, static_cast<size_t>(n), false);
}

// Appends with bounds; false when out of room.
struct Out {
    char* p;
    size_t size;
    size_t n = 0;
    __attribute__((format(printf, 2, 3))) bool add(const char* fmt, ...) {
        if (n >= size) return false;
        va_list ap;
        va_start(ap, fmt);
        int rc = std::vsnprintf(p + n, size - n, fmt, ap);
        va_end(ap);
        // On truncation, n is not advanced, so the text already held stays as it was; every later
        // add fails too once n reaches size.
        if (rc < 0 || static_cast<size_t>(rc) >= size - n) return false;
        n += static_cast<size_t>(rc);
        return true;
    }
};

} // namespace

void zmcli_asc_serial_text(const char sn[16], char* out, size_t size) {
    // The serial may fill all 16 bytes with no terminator; if it starts with a NUL, all 16 bytes
    // are checked, and the NUL makes them print as hex.
    size_t len = strnlen(sn, 16);
    if (len == 0) len = 16;
    bool printable = true;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(sn[i]);
        if (c < 32 || c > 126) printable = false;
    }
    Out o{out, size};
    // Leaves out as an empty terminated string even if the first add fails.
    if (size) out[0] = '\0';
    if (printable) {
        o.add("%.*s", static_cast<int>(len), sn);
        return;
    }
    // Two hex digits per byte, so 16 bytes give 32 characters; add stops adding once out is full.
    for (size_t i = 0; i < 16 && o.n < 48; ++i) o.add("%02X", static_cast<unsigned char>(sn[i]));
}

namespace {

// Hand-written field formatters: the frame lines are the hot path of logging
// and conversion, and printf dominated both.
const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// "%*d": right-aligned in width.
char* put_int(char* p, long long v, int width) {
    char tmp[24];
    int n = 0;
    // The magnitude is taken in unsigned arithmetic so the most negative value negates without
    // overflow.
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        tmp[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) tmp[n++] = '-';
    // Pads with spaces but never cuts digits: put_int(p, 5, 3) gives "  5", and put_int(p, 1234,
    // 3) gives "1234".
    for (int i = n; i < width; ++i) *p++ = ' ';
    while (n) *p++ = tmp[--n];
    return p;
}

// Hexadecimal digits of v (no padding); the count.
int hex_digits(char* tmp, uint32_t v, const char* digits) {
    int n = 0;
    do {
        // Digits come out least significant first; put_hex writes them back in reverse.
        tmp[n++] = digits[v & 0xF];
        v >>= 4;
    } while (v);
    return n;
}

char* put_hex(char* p, uint32_t v, int width, char pad, const char* digits = kHexUpper) {
    char tmp[8];
    int n = hex_digits(tmp, v, digits);
    // For example, put_hex(p, 0x1A, 8, '0') gives "0000001A", and width 0 gives "1A".
    for (int i = n; i < width; ++i) *p++ = pad;
    while (n) *p++ = tmp[--n];
    return p;
}

char* put_byte(char* p, uint8_t b) {
    p[0] = kHexUpper[b >> 4];
    p[1] = kHexUpper[b & 0xF];
    return p + 2;
}

char* put_text(char* p, const char* s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

// "%.6f" of ns / 1e9. Whole microseconds are exact in integers; an exact
// half or a time beyond 2^50 ns goes through printf so the rounding of the
// double stays the one printf gives.
char* put_time_ns(char* p, uint64_t ns) {
    if (ns % 1000 == 500 || ns >= (1ull << 50)) {
        int n = std::snprintf(p, 64, "%.6f", static_cast<double>(ns) / 1e9);
        return p + n;
    }
    // Rounds half up to whole microseconds: 1234567890 ns gives 1234568 us, printed as "1.234568".
    const uint64_t us = (ns + 500) / 1000;
    p = put_int(p, static_cast<long long>(us / 1000000), 0);
    *p++ = '.';
    uint64_t frac = us % 1000000;
    // The digits are filled from the right so leading zeros stay: a fraction of 42 prints as
    // "000042".
    for (int i = 5; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    return p + 6;
}

// Everything after the time; at most about 380 bytes for any channel number.
char* put_body(char* p, const ZMCLI_AscCanFrame& f, int channel) {
    const char* dir = f.tx ? "Tx" : "Rx";
    if (f.fd) {
        // A remote FD frame prints length 0, and data is capped at 64 bytes.
        const unsigned len = f.remote ? 0 : (f.length > 64 ? 64 : f.length);
        p = put_text(p, " CANFD ", 7);
        p = put_int(p, channel, 3);
        *p++ = ' ';
        p = put_text(p, dir, 2);
        p = put_text(p, "    ", 4);
        p = put_hex(p, f.id, 8, ' ');
        if (f.extended) *p++ = 'x';
        *p++ = ' ';
        std::memset(p, ' ', 32);
        p += 32;
        *p++ = ' ';
        *p++ = f.brs ? '1' : '0';
        *p++ = ' ';
        *p++ = f.esi ? '1' : '0';
        *p++ = ' ';
        p = put_hex(p, f.dlc, 0, ' ', kHexLower);
        *p++ = ' ';
        p = put_int(p, len, 2);
        *p++ = ' ';
        // A remote frame carries no data: length 0 and the remote bit of the
        // flags word, so that readers which take the data column by the
        // stated length see no data rather than an "r".
        for (unsigned i = 0; i < len; ++i) {
            if (i) *p++ = ' ';
            p = put_byte(p, f.data[i]);
        }
        // Bit 0x1000 is always set, with one bit each for BRS, ESI and remote; BRS alone prints as
        // "00003000".
        const uint32_t flags = 0x1000u | (f.brs ? 0x2000u : 0) | (f.esi ? 0x4000u : 0) | (f.remote ? 0x10u : 0);
        p = put_text(p, "        0 ", 10);
        // The data length is printed again in a width-4 column after a fixed zero column.
        p = put_int(p, len, 4);
        *p++ = ' ';
        p = put_hex(p, flags, 8, '0');
        static const char tail[] = "        0        0        0        0        0\n";
        return put_text(p, tail, sizeof tail - 1);
    }
    *p++ = ' ';
    p = put_int(p, channel, 2);
    p = put_text(p, "  ", 2);
    // The classic id and its optional 'x' fill an 8-character column left-aligned: extended 0x123
    // gives "123x    ".
    char* id_start = p;
    p = put_hex(p, f.id, 0, ' ');
    if (f.extended) *p++ = 'x';
    while (p - id_start < 8) *p++ = ' ';
    p = put_text(p, "   ", 3);
    p = put_text(p, dir, 2);
    *p++ = ' ';
    *p++ = f.remote ? 'r' : 'd';
    *p++ = ' ';
    p = put_hex(p, f.dlc, 0, ' ', kHexLower);
    // A classic remote frame shows 'r' and its DLC but no data bytes.
    if (!f.remote) {
        const unsigned len = f.length > 8 ? 8 : f.length;
        for (unsigned i = 0; i < len; ++i) {
            *p++ = ' ';
            p = put_byte(p, f.data[i]);
        }
    }
    *p++ = '\n';
    return p;
}

ZMCLI_AscCanFrame frame_of(const ZM_DataTypeDef* rec) {
    const ZM_CanMessageTypeDef& m = rec->payload.can;
    const uint32_t ctrl = m.ctrl.value;
    ZMCLI_AscCanFrame f;
    // ESI is taken from bit 8 of the control word, as no named flag is used for it.
    f.extended = (ctrl & ZM_CAN_CTRL_IDE) != 0;
    f.remote = (ctrl & ZM_CAN_CTRL_RTR) != 0;
    f.fd = (ctrl & ZM_CAN_CTRL_FDF) != 0;
    f.brs = (ctrl & ZM_CAN_CTRL_BRS) != 0;
    f.esi = (ctrl & (1u << 8)) != 0;
    f.tx = (rec->type & ZM_DATA_FLAG_ECHO) != 0;
    f.dlc = ctrl & 0x0F;
    f.id = ZM_CanIdDecode(m.id.value, f.extended);
    f.length = ZM_DLC_LENGTHS[f.dlc];
    // Classic CAN codes 9 to 15 still mean 8 data bytes, so the length from the DLC table is
    // capped at 8.
    if (!f.fd && f.length > 8) f.length = 8;
    f.data = m.payload;
    return f;
}

int copy_out(char* out, size_t size, const char* line, const char* end) {
    const size_t n = static_cast<size_t>(end - line);
    // Needs room for the terminator; when out is too small, it returns -1 and leaves out
    // untouched.
    if (n + 1 > size) return -1;
    std::memcpy(out, line, n);
    out[n] = '\0';
    return static_cast<int>(n);
}

} // namespace

int zmcli_asc_format_frame(char* out, size_t size, const ZM_DataTypeDef* rec, int channel, double seconds) {
    if (!out || !rec || (rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return -1;
    const ZMCLI_AscCanFrame f = frame_of(rec);
    // The 64 extra bytes hold the printf time text, which for a large or negative double can be
    // longer than put_time_ns output.
    char line[ZMCLI_ASC_LINE_MAX + 64];
    int n = std::snprintf(line, 64, "%.6f", seconds);
    if (n < 0 || n >= 64) return -1;
    return copy_out(out, size, line, put_body(line + n, f, channel));
}

int zmcli_asc_format_can(char* out, size_t size, const ZMCLI_AscCanFrame* f, int channel, uint64_t relative_ns) {
    // A data pointer is needed only when data bytes would be printed.
    if (!out || !f || (!f->remote && f->length > 0 && !f->data)) return -1;
    char line[ZMCLI_ASC_LINE_MAX];
    return copy_out(out, size, line, put_body(put_time_ns(line, relative_ns), *f, channel));
}

namespace {

void destroy(ZMCLI_AscWriter* w) {
    std::free(w->buf);
    delete w;
}

} // namespace

ZMCLI_AscWriter* zmcli_asc_open(const char* path) {
    return zmcli_asc_open_at(path, 0);
}

ZMCLI_AscWriter* zmcli_asc_open_at(const char* path, uint64_t date_ns) {
    if (!path || !*path) return nullptr;
    ZMCLI_AscWriter* w = new (std::nothrow) ZMCLI_AscWriter{};
    if (!w) return nullptr;
    w->buf = static_cast<char*>(std::malloc(kBufferSize));
    // open is attempted only after the buffer is allocated; O_TRUNC replaces any existing file.
    w->fd = w->buf ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (w->fd < 0) {
        destroy(w);
        return nullptr;
    }
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Times before 1990 are clock offsets, not dates (the BLF header's rule).
    if (date_ns < 631152000000000000ull) date_ns = 0;
    std::time_t when = date_ns ? static_cast<std::time_t>(date_ns / 1000000000ull) : std::time(nullptr);
    // Milliseconds come only from a given date; the current time yields none.
    const unsigned ms = date_ns ? static_cast<unsigned>(date_ns / 1000000ull % 1000) : 0;
    std::tm tm{};
    localtime_r(&when, &tm);
    // 12-hour clock: hour 0 prints as 12 am, hour 13 as 1 pm.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    // Milliseconds only when the recording's start has them, so the date of a
    // converted log stays as exact as its source.
    char frac[8] = "";
    if (ms) std::snprintf(frac, sizeof frac, ".%03u", ms);
    appendf(w, "date %s %s %d %d:%02d:%02d%s %s %d\n", days[tm.tm_wday % 7], months[tm.tm_mon % 12], tm.tm_mday,
            hour12, tm.tm_min, tm.tm_sec, frac, tm.tm_hour < 12 ? "am" : "pm", tm.tm_year + 1900);
    static const char head[] = "base hex  timestamps absolute\nno internal events logged\n// version 8.1.0\n";
    append(w, head, sizeof head - 1, false);
    // Written now so an unwritable target fails at creation.
    if (flush_buffer(w) != 0) {
        ::close(w->fd);
        destroy(w);
        return nullptr;
    }
    return w;
}

int zmcli_asc_flush(ZMCLI_AscWriter* w) {
    if (!w) return -1;
    return flush_buffer(w);
}

int zmcli_asc_begin(ZMCLI_AscWriter* w, const ZMCLI_AscChannel* channels, int count, uint64_t base_time_ns) {
    if (!w || (count > 0 && !channels)) return -1;
    w->base_time = base_time_ns;
    // These are not record lines, so they never count towards the message total.
    appendf(w, "// channel mapping (logical = SN/port physical):\n");
    for (int i = 0; i < count; ++i) {
        char sn[64];
        zmcli_asc_serial_text(channels[i].sn, sn, sizeof sn);
        // Logical channels are numbered from 1, in the order of the array.
        appendf(w, "//   ch%d = SN%s/port%d\n", i + 1, sn, channels[i].port);
    }
    appendf(w, "Begin Triggerblock\n");
    // appendf results are not checked individually; only a failed flush, which sets io_error, is
    // reported.
    return w->io_error ? -1 : 0;
}

namespace {

int write_line(ZMCLI_AscWriter* w, const ZMCLI_AscCanFrame& f, int channel, uint64_t time_ns) {
    if (w->io_error) return -1;
    char line[ZMCLI_ASC_LINE_MAX];
    // A time before the base is clamped to 0.000000.
    char* end = put_body(put_time_ns(line, time_ns > w->base_time ? time_ns - w->base_time : 0), f, channel);
    // Counted as a record line; 1 means one line was buffered.
    return append(w, line, static_cast<size_t>(end - line), true) ? 1 : -1;
}

} // namespace

int zmcli_asc_write(ZMCLI_AscWriter* w, const ZM_DataTypeDef* rec, int channel, uint64_t time_ns) {
    if (!w || !rec || channel < 1) return -1;
    // A record of any other type is skipped with 0, not an error.
    if ((rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_CAN) return 0;
    return write_line(w, frame_of(rec), channel, time_ns);
}

int zmcli_asc_write_can(ZMCLI_AscWriter* w, const ZMCLI_AscCanFrame* f, int channel, uint64_t time_ns) {
    if (!w || !f || channel < 1 || (!f->remote && f->length > 0 && !f->data)) return -1;
    return write_line(w, *f, channel, time_ns);
}

int zmcli_asc_write_record(ZMCLI_AscWriter* w, ZM_ChannelHandle channel_handle, const ZM_DataTypeDef* rec,
                           int channel) {
    if (!w || !rec) return -1;
    uint64_t time_ns = 0;
    // Falls back to the host's PTP time when the record's own timestamp cannot be had.
    if (ZM_GetDataPtpTimestamp(channel_handle, rec, &time_ns) != ZM_ERROR_OK) time_ns = ZM_GetHostPtpTime();
    return zmcli_asc_write(w, rec, channel, time_ns);
}

int zmcli_asc_close(ZMCLI_AscWriter* w, uint64_t* messages) {
    // The count is zeroed first, so a null writer reports 0 messages.
    if (messages) *messages = 0;
    if (!w) return -1;
    append(w, "End TriggerBlock\n", 17, false);
    flush_buffer(w);
    // A failed close also makes the result -1, even if every write succeeded.
    if (::close(w->fd) != 0) w->io_error = 1;
    // Only record lines that reached the file count; the end marker and header lines do not.
    if (messages) *messages = w->records_written;
    int rc = w->io_error ? -1 : 0;
    // The writer is freed on every path, so the pointer must not be used after this call.
    destroy(w);
    return rc;
}

int zmcli_asc_format_lin_line(char* out, size_t size, const ZM_DataTypeDef* rec, int channel, double seconds,
                              unsigned bitrate) {
    if (!out || !rec || channel < 1 || (rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_LIN) return -1;
    const ZM_LinMessageTypeDef& m = rec->payload.lin;
    const char* dir = (rec->type & ZM_DATA_FLAG_ECHO) ? "Tx" : "Rx";
    unsigned dlc = m.ctrl & ZM_LIN_CTRL_DLC_MASK;
    if (dlc > 8) dlc = 8;
    Out o{out, size};
    // Channel 1 is written as "Li" and other channels as "L" followed by their number.
    bool ok = channel == 1 ? o.add("%.6f Li %02X %s %u", seconds, m.id & 0x3Fu, dir, dlc)
                           : o.add("%.6f L%d %02X %s %u", seconds, channel, m.id & 0x3Fu, dir, dlc);
    for (unsigned i = 0; ok && i < dlc; ++i) ok = o.add(" %02X", m.data[i]);
    ok = ok && o.add(" checksum = %02X header time = 0, full time = 0 SOF = 0.000000 BR = %u break = 0 0 EOH = "
                     "0.000000 EOB =",
                     m.checksum, bitrate);
    // One zero time per data byte follows "EOB =".
    for (unsigned i = 0; ok && i < dlc; ++i) ok = o.add(" 0.000000");
    ok = ok && o.add(" sim = 0 EOF = 0.000000 RBR = %u HBR = %.6f HSO = 0 RSO = 0 CSM = %s\n", bitrate,
                     static_cast<double>(bitrate), (m.ctrl & ZM_LIN_CTRL_ENHANCED) ? "enhanced" : "classic");
    // Returns the length without the terminator, or -1 if any piece did not fit.
    return ok ? static_cast<int>(o.n) : -1;
}

int zmcli_asc_write_lin(ZMCLI_AscWriter* w, const ZM_DataTypeDef* rec, int channel, uint64_t time_ns,
                        unsigned bitrate) {
    if (!w || !rec || channel < 1) return -1;
    if ((rec->type & ZM_DATA_TYPE_MASK) != ZM_DATA_TYPE_LIN) return 0;
    if (w->io_error) return -1;
    // Unlike CAN lines, the LIN time goes through a double and %.6f.
    double seconds = time_ns > w->base_time ? static_cast<double>(time_ns - w->base_time) / 1e9 : 0.0;
    char line[512];
    int n = zmcli_asc_format_lin_line(line, sizeof line, rec, channel, seconds, bitrate);
    if (n < 0) return -1;
    // Counted as a record line, like CAN frames.
    return append(w, line, static_cast<size_t>(n), true) ? 1 : -1;
}
