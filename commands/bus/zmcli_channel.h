// The standalone channel commands that inspect hardware: enumerate, info,
// and the daemon-only status and close answers.
#pragma once

#include "base/zmcli.h"
#include "zmapi/zmapi.h"

#include <string>

int zmcli_channel_enumerate();
int zmcli_channel_enumerate_command(int argc, char** argv);
int zmcli_channel_info_command(int argc, char** argv);
int zmcli_channel_status_command(int argc, char** argv);
int zmcli_channel_close_command(int argc, char** argv);

// One entry in a format (shared with the daemon's info output).
void zmcli_print_device_info(const ZM_ChannelInfoTypeDef* info, ZMCLI_OutputFormat format);
void zmcli_format_device_info(std::string& out, const ZM_ChannelInfoTypeDef* info, ZMCLI_OutputFormat format);
// The whole enumerate output for these entries.
void zmcli_format_enumerate(std::string& out, const ZM_ChannelInfoTypeDef* entries, int count,
                            ZMCLI_OutputFormat format);
// "CANFD,CAN,LIN..." for the set capability bits.
std::string zmcli_capability_names(uint16_t cap);
