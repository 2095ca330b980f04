// The device survey behind `logging status` and `replay status`: the first
// channel of each attached analyzer (optionally one device named by
// --channel; the library's virtual channels are no device), opened only to
// read its storage state.
#pragma once

#include <cstdint>

#include "zmapi/zmapi.h"

struct ZMCLI_SurveyEntry {
    ZM_ChannelInfoTypeDef info;
    char sn[33];
    ZM_ChannelHandle handle; // open when opened is 1
    int opened;
    int generation2; // firmware major below 3
};

struct ZMCLI_DeviceSurvey {
    ZMCLI_SurveyEntry entries[16];
    int count;
};

// 0, or 1 after printing "ZM_Enumerate failed". The channels are opened
// listen-only with termination off: a status query must not acknowledge,
// disturb or terminate a live bus whose rate it does not know.
int zmcli_survey_devices(int argc, char** argv, ZMCLI_DeviceSurvey* survey);
void zmcli_survey_close(ZMCLI_DeviceSurvey* survey);

// A 30-byte on-device path field as text: up to its first zero, at most 30
// characters even when the device left no terminator.
void zmcli_storage_path_text(const uint8_t field[30], char out[31]);
