// `zmcli doctor`: installation, library and hardware report with hints for
// the usual Linux causes (no USB, missing udev access, a channel held by
// another process).
#pragma once

#include <string>
#include <vector>

int zmcli_doctor(int argc, char** argv);

// ---- pieces, exposed for tests ----------------------------------------------

struct ZMCLI_UsbProbe {
    bool libusb_loaded = false; // a libusb is mapped into this process
    bool init_failed = false;   // libusb_init failed: no USB subsystem
    int analyzers = 0;          // devices with the analyzers' vendor id
    int access_denied = 0;      // of those, opens refused with LIBUSB_ERROR_ACCESS
};
// Asks the libusb the library loaded, with a context of its own.
ZMCLI_UsbProbe zmcli_doctor_usb_probe();
