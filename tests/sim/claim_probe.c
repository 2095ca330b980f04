/* A second process for the claim test: opens the analyzer whose USB serial
 * string is argv[1] through the libusb API and tries to claim interface 0.
 * Exit status: 0 claimed, 3 busy, 4 other claim error, 5 device not found. */
#include <libusb.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (libusb_init(NULL) != 0) return 6;
    libusb_device** list = NULL;
    ssize_t n = libusb_get_device_list(NULL, &list);
    int status = 5;
    for (ssize_t i = 0; i < n && status == 5; ++i) {
        struct libusb_device_descriptor desc;
        libusb_device_handle* h = NULL;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != 0x0810) continue;
        if (libusb_open(list[i], &h) != 0) continue;
        unsigned char uid[13];
        int len = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, uid, sizeof uid);
        if (len > 0 && strcmp((const char*)uid, argv[1]) == 0) {
            int rc = libusb_claim_interface(h, 0);
            printf("%s\n", libusb_error_name(rc));
            status = rc == 0 ? 0 : rc == LIBUSB_ERROR_BUSY ? 3 : 4;
            if (rc == 0) libusb_release_interface(h, 0);
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(NULL);
    return status;
}
