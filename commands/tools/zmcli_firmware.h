// Device firmware check and update: the release helper, UF2 image rules,
// InfoHex, boot volumes found through mount points, the copy and the wait for
// the device to come back with the image's version.
#pragma once

#include "zmapi/zmapi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Release record as the check reports it.
struct ZMCLI_FirmwareCheck {
    char device[48];
    char uid[32];
    char cid[8];
    char current_version[32];
    char latest_version[32];
    char state[32];
    char changelist_url[1024];
    char release_notes[65536];
    char sha256[65]; // empty when the release record carries none
    int update_available;
};

// The firmware-check job of the REST layer: selects the device, asks the
// release helper and fills the record. 0, or -1 with the reason in error.
// cancel (may be null), once set, ends a running release lookup early
// ("firmware check was cancelled").
int zmcli_firmware_check(const char* device_selector, ZMCLI_FirmwareCheck* out, char* error, std::size_t error_size,
                         const std::atomic<bool>* cancel = nullptr);

// The `device update` command.
int zmcli_device_update(int argc, char** argv);

// ---- pieces, exposed for tests and benchmarks ------------------------------

enum ZMCLI_Uf2Status {
    ZMCLI_UF2_OK = 0,
    ZMCLI_UF2_SIZE,          // empty, above 16 MiB or not a multiple of 512
    ZMCLI_UF2_MAGIC,         // one of the three magic words
    ZMCLI_UF2_FLAGS,         // family flag missing or not-main-flash set
    ZMCLI_UF2_ADDRESS,       // not contiguous from 0x80020000 or beyond 0x80100000
    ZMCLI_UF2_PAYLOAD_SIZE,  // payload size other than 256
    ZMCLI_UF2_BLOCK_NUMBER,  // block number not its index
    ZMCLI_UF2_BLOCK_COUNT,   // zero, changing, or not the number of blocks read
    ZMCLI_UF2_FAMILY,        // family id
    ZMCLI_UF2_MARKER,        // no version marker, or more than one
    ZMCLI_UF2_IO,            // the file cannot be opened or read
};

// Incremental checker: feed whole 512-byte blocks in order, then finish.
struct ZMCLI_Uf2Checker {
    uint32_t blocks;      // blocks read
    uint32_t count;       // number of blocks the first block announced
    uint32_t next_addr;
    uint32_t markers;
    uint32_t version;     // bytes of the first marker, first byte lowest
    int status;           // first violation, sticky
};
void zmcli_uf2_begin(ZMCLI_Uf2Checker* c);
void zmcli_uf2_block(ZMCLI_Uf2Checker* c, const uint8_t block[512]);
// Final status; *version gets the marker version (stored like the library's
// version field: major in the lowest byte).
int zmcli_uf2_finish(ZMCLI_Uf2Checker* c, uint64_t total_size, uint32_t* version);
// Whole image in memory.
int zmcli_uf2_validate(const uint8_t* data, std::size_t size, uint32_t* version);
// A file, read once; sha256 (65 bytes, may be null) gets the file's digest.
int zmcli_uf2_validate_file(const char* path, uint32_t* version, char* sha256);
const char* zmcli_uf2_status_text(int status);

// "%u.%u.%u.%u", major (lowest byte) first.
void zmcli_firmware_version_text(uint32_t version, char out[32]);
// Exactly four decimal numbers 0..255 separated by dots; 0 or -1.
int zmcli_firmware_parse_version(const char* text, uint32_t* version);

// Parses the helper's result file into out (device, uid and the flag are
// left alone except update_available). 0, or -1 when any rule fails.
int zmcli_firmware_parse_release(const char* text, ZMCLI_FirmwareCheck* out);

// 216 upper-case hex digits and a terminator: the channel record with its
// version replaced, each byte XORed with the value the helper shares.
constexpr uint8_t kZmcliInfoHexXor = 0x5A;
void zmcli_firmware_info_hex(const ZM_ChannelInfoTypeDef* info, uint32_t version, char out[217]);

// A boot volume behind /dev/disk/by-label/RAREZER or ZMBOOT.
struct ZMCLI_BootVolume {
    char label[8];
    char device[512];  // the block device the label names
    char mount[1024];  // its mount point, empty when not mounted
};
// Label links present (mounted or not), at most capacity; -1 when the mount
// table cannot be read. $ZMCLI_DISK_LABEL_DIR and $ZMCLI_MOUNTINFO replace
// /dev/disk/by-label and /proc/self/mountinfo (the simulator's boot volumes).
int zmcli_find_boot_volumes(ZMCLI_BootVolume* out, int capacity);

// Copies src to ZMCLI_UPDATE.BIN in the root of the volume (no symlink
// followed), flushes the file and syncs the filesystem. 0, or -1 with errno.
int zmcli_firmware_copy_to_volume(const char* src, const char* mount_point);

// Runs the release helper with these arguments (after the program path)
// and a result file it writes. 0 with the result text, or -1 with a reason.
int zmcli_firmware_run_helper(const char* const* args, int nargs, int timeout_ms, std::string* result,
                              std::string* reason, const std::atomic<bool>* cancel = nullptr);
