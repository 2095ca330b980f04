/*
 * Builds the device survey behind the status commands by enumerating up to 32 channels and keeping
 * at most 16 entries, one per serial number: the first enumerated channel of each device. A
 * --channel selector that parses and resolves narrows the survey to that device's serial; a
 * selector that fails either step leaves the filter empty, so every device is surveyed. Each kept
 * device is opened listen-only, and zmcli_survey_close must follow to close the handles that
 * opened.
 */
#include "commands/logging/zmcli_survey.h"

#include <cstring>

#include "commands/bus/zmcli_selector.h"
#include "base/zmcli.h"

int zmcli_survey_devices(int argc, char** argv, ZMCLI_DeviceSurvey* s) {
    // Zeroing leaves count at 0 and every opened flag clear, so zmcli_survey_close has nothing to
    // close after an early return.
    std::memset(s, 0, sizeof *s);
    ZM_ChannelInfoTypeDef entries[32];
    int32_t count = 0;
    if (zmcli_enumerate32(entries, &count) != ZM_ERROR_OK) {
        zmcli_print_error("ZM_Enumerate failed");
        return 1;
    }
    char filter[33] = "";
    const char* selector = zmcli_get_option(argc, argv, "channel");
    if (selector != nullptr) {
        ZMCLI_ChannelSpec spec;
        std::memset(&spec, 0, sizeof spec);
        if (zmcli_parse_channel_spec(selector, &spec) == 0) {
            const ZM_ChannelInfoTypeDef* e = zmcli_resolve_channel(entries, count, &spec);
            if (e != nullptr) zmcli_sn_text(e, filter);
        }
    }
    ZM_BitrateTypeDef rate;
    // One rate, parsed from no text, is used for every open below.
    zmcli_parse_bitrate_pair(nullptr, &rate);
    for (int i = 0; i < count && s->count < 16; ++i) {
        // The library's virtual channels have no serial and no device behind
        // them: nothing to survey.
        if (entries[i].cap & ZM_CAP_VIRTUAL) continue;
        char sn[33];
        zmcli_sn_text(&entries[i], sn);
        if (filter[0] != '\0' && std::strcmp(sn, filter) != 0) continue;
        // Several channels of one device share its serial, so only the first one seen makes an
        // entry.
        bool seen = false;
        for (int j = 0; j < s->count; ++j)
            if (std::strcmp(s->entries[j].sn, sn) == 0) seen = true;
        if (seen) continue;
        ZMCLI_SurveyEntry& e = s->entries[s->count++];
        e.info = entries[i];
        std::memcpy(e.sn, sn, sizeof sn);
        ZM_ChannelHandle h = nullptr;
        // A failed open still counts as an entry with opened 0, so its info and serial stay
        // listed; a handle left behind by a failed open is closed at once.
        if (ZM_OpenEx(&h, &entries[i], ZM_CAN_MODE_LISTEN_ONLY, ZM_TERMINATION_OFF, &rate, nullptr, 0) ==
                ZM_ERROR_OK &&
            h != nullptr) {
            e.handle = h;
            e.opened = 1;
        } else if (h != nullptr) {
            ZM_Close(h);
        }
        // Uses the low byte of version: for example, 0x0102 gives 2, which is below 3, so
        // generation2 is 1.
        e.generation2 = (entries[i].version & 0xFFu) < 3;
    }
    return 0;
}

void zmcli_survey_close(ZMCLI_DeviceSurvey* s) {
    for (int i = 0; i < s->count; ++i)
        if (s->entries[i].opened) ZM_Close(s->entries[i].handle);
    s->count = 0;
}

// Copies up to the first zero, or all 30 bytes when there is none, and always terminates the text
// at index n.
void zmcli_storage_path_text(const uint8_t field[30], char out[31]) {
    size_t n = 0;
    while (n < 30 && field[n] != 0) ++n;
    std::memcpy(out, field, n);
    out[n] = '\0';
}
