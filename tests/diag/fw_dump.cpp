// Prints what the image loader makes of a file: the format, then one line
// per segment "<start hex> <length> <data hex>". Errors go to stderr.
#include "base/zmcli.h"
#include "engines/fwloader/zmcli_fwloader.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fw_dump <file> [format]\n");
        return 2;
    }
    ZMCLI_FwImage img;
    if (fw_load(argv[1], argc > 2 ? argv[2] : nullptr, &img) != 0) return 1;
    std::printf("%s\n", img.format);
    for (int i = 0; i < img.count; ++i) {
        std::printf("%08x %u ", img.segments[i].start, img.segments[i].length);
        for (uint32_t k = 0; k < img.segments[i].length; ++k) std::printf("%02x", img.segments[i].data[k]);
        std::printf("\n");
    }
    fw_image_free(&img);
    return 0;
}
