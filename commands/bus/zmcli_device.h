// device reset: restart one local analyzer and prove it happened by watching
// the enumeration until the device has gone and come back. Also the identity
// rule that says whether two channel entries are ports of one device.
#pragma once

#include "zmapi/zmapi.h"

#include <cstdint>

// 1 when both entries are ports of one physical device: equal UID texts
// (ignoring case) when both have one, else equal serial texts.
int zmcli_device_same_physical(const ZM_ChannelInfoTypeDef* a, const ZM_ChannelInfoTypeDef* b);

// The selectors of one reset command; all must name the same device.
struct ZMCLI_ResetSelector {
    int have;
    int32_t kind;   // ZMCLI_SPEC_SN / ZMCLI_SPEC_UID
    char id[32];
    int32_t port;   // -1 without a port
    char text[64];  // the first selector as given, for messages
};

// Adds one selector text. 0, or -1 after printing the reason.
int zmcli_reset_add_selector(ZMCLI_ResetSelector* sel, const char* text);

// 1 with the matching entry of the lowest port, 0 when none matches, -1 when
// the enumeration fails. Virtual channels are ignored; the UID decides when
// it is known, else the serial text.
int zmcli_reset_find_target(const char* serial, const char* uid, ZM_ChannelInfoTypeDef* out);

// The handler. daemon_running (may be null) is asked before the hardware is
// touched: a running daemon owns the channels.
int zmcli_device_reset_probe(int argc, char** argv, int (*daemon_running)());
// The handler, asking the program's daemon link.
int zmcli_device_reset(int argc, char** argv);
