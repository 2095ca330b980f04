// The small file access layer shared by the BLF writer and reader: a stdio
// stream with the measured file size and a copy of the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Results of the f_ functions.
enum {
    BLF_FILE_OK = 0,
    BLF_FILE_SHORT = 1,    // short read or write, failed seek or close
    BLF_FILE_NO_OPEN = 4,  // the file cannot be opened
    BLF_FILE_NOT_OPEN = 9, // no open stream
};

// Mode bit: create or truncate for reading and writing ("w+b"); without it the
// file is opened read-only ("rb").
constexpr int BLF_FILE_CREATE = 2;

struct BlfFile {
    FILE* fp = nullptr;
    uint64_t size = 0;
    uint64_t pos = 0; // stream position, kept here so writers need not ask for it
    std::string path;
};

int f_open(BlfFile* file, const char* path, int mode);
// Closes the stream; BLF_FILE_SHORT when buffered data could not be written.
int f_close(BlfFile* file);
int f_read(BlfFile* file, void* buffer, size_t count, size_t* out_count);
int f_write(BlfFile* file, const void* data, size_t count, size_t* out_count);
int f_lseek(BlfFile* file, uint64_t offset);
// Pushes buffered data to the file; BLF_FILE_SHORT on a write error.
int f_sync(BlfFile* file);
// Writes count bytes at offset without moving the stream position. Only for
// files created unbuffered (f_open with BLF_FILE_CREATE), where no stream
// buffer can hold older bytes of that range.
int f_pwrite(BlfFile* file, const void* data, size_t count, uint64_t offset);
// Cuts the file to length and moves the stream there (files created
// unbuffered only).
int f_truncate(BlfFile* file, uint64_t length);
