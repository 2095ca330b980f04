/*
 * Puts a BLF handle or an ASC writer behind one ZMCLI_LogWriter, so callers can open, write, flush
 * and close without knowing the format. A successful open leaves exactly one of the two pointers
 * set. Every later call except set_compression tests blf first and otherwise uses asc, so the blf
 * pointer alone picks the path. For ASC with a start time of 0, the first CAN or LIN record or CAN
 * frame sets base_time. Close must be the last call, because it frees the writer.
 */
#include "engines/logfmt/logwriter.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "engines/logfmt/blflogger.h"
#include "engines/logfmt/zmcli_blf.h"
#include "engines/logfmt/zmcli_replay_input.h"

struct ZMCLI_LogWriter {
    ZMCLI_LogFormat format;
    ZMCLI_BlfHandle blf;
    ZMCLI_AscWriter* asc;
    bool base_pending; // ASC: the first record sets time 0
};

ZMCLI_LogFormat zmcli_log_format_for_path(const char* path) {
    return path && zmcli_replay_path_is_blf(path) ? ZMCLI_LOG_FORMAT_BLF : ZMCLI_LOG_FORMAT_ASC;
}

// The last dot must have no '/' after it, so "logs.blf/run" gives -1 instead of borrowing a
// directory's suffix. "run.ASC" gives ASC.
int zmcli_log_format_for_output(const char* path, ZMCLI_LogFormat* format) {
    const char* dot = path ? std::strrchr(path, '.') : nullptr;
    if (!dot || std::strchr(dot, '/')) return -1;
    if (strcasecmp(dot, ".blf") == 0) *format = ZMCLI_LOG_FORMAT_BLF;
    else if (strcasecmp(dot, ".asc") == 0) *format = ZMCLI_LOG_FORMAT_ASC;
    else return -1;
    return 0;
}

ZMCLI_LogWriter* zmcli_log_writer_open(const char* path, ZMCLI_LogFormat format, uint64_t start_time_ns,
                                       const ZMCLI_AscChannel* channels, int count) {
    // base_pending is true only for a start of 0. A fixed start keeps the base_time that open gave
    // it.
    ZMCLI_LogWriter* w = new (std::nothrow) ZMCLI_LogWriter{format, nullptr, nullptr, start_time_ns == 0};
    if (!w) return nullptr;
    if (format == ZMCLI_LOG_FORMAT_BLF) {
        w->blf = zmcli_blf_open(path, start_time_ns);
    } else {
        w->asc = zmcli_asc_open_at(path, start_time_ns);
        // If the header cannot be written, the file is closed and asc is left null, so the check
        // below returns null.
        if (w->asc && zmcli_asc_begin(w->asc, channels, count, start_time_ns) != 0) {
            zmcli_asc_close(w->asc);
            w->asc = nullptr;
        }
    }
    if (!w->blf && !w->asc) {
        delete w;
        return nullptr;
    }
    return w;
}

int zmcli_log_writer_write(ZMCLI_LogWriter* w, const ZM_DataTypeDef* record, int channel, uint64_t time_ns) {
    if (!w || !record) return -1;
    if (w->blf) {
        // The model is taken from the LIN enhanced bit, but zmcli_blf_write_at uses it only for
        // LIN records.
        int model = (record->payload.lin.ctrl & ZM_LIN_CTRL_ENHANCED) ? 1 : 0;
        return zmcli_blf_write_at(w->blf, record, channel, model, time_ns);
    }
    const unsigned kind = record->type & ZM_DATA_TYPE_MASK;
    // Other kinds leave the base pending, so the first CAN or LIN record still becomes time 0.
    if (w->base_pending && (kind == ZM_DATA_TYPE_CAN || kind == ZM_DATA_TYPE_LIN)) {
        w->asc->base_time = time_ns;
        w->base_pending = false;
    }
    // The record carries no LIN bit rate; the line states the common one.
    if (kind == ZM_DATA_TYPE_LIN) return zmcli_asc_write_lin(w->asc, record, channel, time_ns, 19200);
    return zmcli_asc_write(w->asc, record, channel, time_ns);
}

int zmcli_log_writer_write_can(ZMCLI_LogWriter* w, const ZMCLI_AscCanFrame* f, int channel, uint64_t time_ns) {
    if (!w || !f || channel < 1) return -1;
    if (w->blf) {
        // The writer copies as many bytes as the code stands for.
        const unsigned code = f->dlc & 0xF;
        // A classic code above 8 is capped at 8 bytes. For example, code 11 needs 8.
        const unsigned need = f->fd ? ZM_DLC_LENGTHS[code] : (f->dlc > 8 ? 8 : f->dlc);
        const uint8_t* data = f->data;
        uint8_t padded[64] = {};
        // Fewer given bytes than the code implies are copied into a zeroed 64-byte buffer, so the
        // writer never reads past f->data. Remote frames carry no bytes and skip this.
        if (!f->remote && f->length < need) {
            if (f->length > 0 && f->data) std::memcpy(padded, f->data, f->length);
            data = padded;
        }
        // Callers number channels from 1 and this call from 0. The writer's 0 is mapped to this
        // API's 1.
        const int rc = on_can_message_received(w->blf, time_ns, f->id, data, static_cast<uint8_t>(f->dlc),
                                               channel - 1, f->extended, f->remote, f->fd, !f->tx, f->brs, f->esi);
        return rc == 0 ? 1 : -1;
    }
    if (w->base_pending) {
        w->asc->base_time = time_ns;
        w->base_pending = false;
    }
    return zmcli_asc_write_can(w->asc, f, channel, time_ns);
}

int zmcli_log_writer_set_compression(ZMCLI_LogWriter* w, int level) {
    if (!w || !w->blf || level < 0 || level > 9) return -1;
    w->blf->compression_level = level;
    return 0;
}

int zmcli_log_writer_flush(ZMCLI_LogWriter* w) {
    if (!w) return -1;
    return w->blf ? zmcli_blf_flush(w->blf) : zmcli_asc_flush(w->asc);
}

uint64_t zmcli_log_writer_messages(const ZMCLI_LogWriter* w) {
    if (!w) return 0;
    return w->blf ? zmcli_blf_messages(w->blf) : w->asc->records_written;
}

int zmcli_log_writer_close(ZMCLI_LogWriter* w, uint64_t* messages) {
    // The count is zeroed first, so a null writer still reports 0.
    if (messages) *messages = 0;
    if (!w) return -1;
    int rc;
    if (w->blf) {
        // Flushing before reading the count includes the last container. A failing close turns
        // even a good flush into -1.
        rc = zmcli_blf_flush(w->blf);
        if (messages) *messages = zmcli_blf_messages(w->blf);
        if (zmcli_blf_close(w->blf) != 0) rc = -1;
    } else {
        rc = zmcli_asc_close(w->asc, messages);
    }
    delete w;
    return rc;
}
