/*
 * Wraps stdio behind file-style calls that return BLF_FILE_* codes. f_open opens a file for
 * reading or creates one for read/write; every other call needs an open BlfFile. size is measured
 * at open and raised by each write that ends past it.
 */
#include "logging/blffile.h"

int f_open(BlfFile* file, const char* path, int mode) {
    if (!file || !path) return BLF_FILE_NO_OPEN;
    // Reopening an open BlfFile closes its old stream first.
    if (file->fp) f_close(file);
    // Create mode truncates an existing file. Otherwise the file must already exist and is opened
    // read-only.
    FILE* fp = std::fopen(path, (mode & BLF_FILE_CREATE) ? "w+b" : "rb");
    if (!fp) return BLF_FILE_NO_OPEN;
    // Measures the size by seeking to the end, then returns the stream to the start.
    if (std::fseek(fp, 0, SEEK_END) != 0) {
        std::fclose(fp);
        return BLF_FILE_NO_OPEN;
    }
    long end = std::ftell(fp);
    if (end < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        std::fclose(fp);
        return BLF_FILE_NO_OPEN;
    }
    file->fp = fp;
    file->size = static_cast<uint64_t>(end);
    file->path = path;
    return BLF_FILE_OK;
}

int f_close(BlfFile* file) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    int rc = std::fclose(file->fp);
    // fp is cleared even when fclose fails, so the file counts as closed either way.
    file->fp = nullptr;
    return rc == 0 ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_read(BlfFile* file, void* buffer, size_t count, size_t* out_count) {
    if (out_count) *out_count = 0;
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    // A zero count returns OK without touching the stream. A short read returns BLF_FILE_SHORT,
    // with the bytes actually read in out_count.
    size_t n = count ? std::fread(buffer, 1, count, file->fp) : 0;
    if (out_count) *out_count = n;
    return n == count ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_write(BlfFile* file, const void* data, size_t count, size_t* out_count) {
    if (out_count) *out_count = 0;
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    size_t n = count ? std::fwrite(data, 1, count, file->fp) : 0;
    if (out_count) *out_count = n;
    long pos = std::ftell(file->fp);
    // Overwriting earlier bytes leaves size unchanged.
    if (pos >= 0 && static_cast<uint64_t>(pos) > file->size) file->size = static_cast<uint64_t>(pos);
    return n == count ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_lseek(BlfFile* file, uint64_t offset) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    // Refuses offsets that would not fit in a signed 64-bit off_t.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return BLF_FILE_SHORT;
    return fseeko(file->fp, static_cast<off_t>(offset), SEEK_SET) == 0 ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_sync(BlfFile* file) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    return std::fflush(file->fp) == 0 ? BLF_FILE_OK : BLF_FILE_SHORT;
}
