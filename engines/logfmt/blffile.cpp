/*
 * Wraps a stdio stream for the BLF writer and reader, and tracks the stream position and the file
 * size itself so callers need not query the stream. f_open measures the size by seeking to the
 * end, and writes advance pos and grow size. f_pwrite and f_truncate work on the descriptor
 * beneath the stream, which is why they suit only files created unbuffered.
 */
#include "engines/logfmt/blffile.h"

#include <unistd.h>

int f_open(BlfFile* file, const char* path, int mode) {
    if (!file || !path) return BLF_FILE_NO_OPEN;
    // Reopening an open BlfFile closes the old stream first, so one BlfFile never holds two
    // streams.
    if (file->fp) f_close(file);
    // With the create bit, "w+b" truncates, so a new file measures size 0. Without it the file
    // must already exist.
    FILE* fp = std::fopen(path, (mode & BLF_FILE_CREATE) ? "w+b" : "rb");
    if (!fp) return BLF_FILE_NO_OPEN;
    if (std::fseek(fp, 0, SEEK_END) != 0) {
        std::fclose(fp);
        return BLF_FILE_NO_OPEN;
    }
    long end = std::ftell(fp);
    if (end < 0 || std::fseek(fp, 0, SEEK_SET) != 0) {
        std::fclose(fp);
        return BLF_FILE_NO_OPEN;
    }
    // Writers hand over whole containers: unbuffered, each is one write and
    // the header can be rewritten in place.
    if ((mode & BLF_FILE_CREATE) && std::setvbuf(fp, nullptr, _IONBF, 0) != 0) {
        std::fclose(fp);
        return BLF_FILE_NO_OPEN;
    }
    file->fp = fp;
    file->pos = 0;
    file->size = static_cast<uint64_t>(end);
    // The path is copied into the std::string, so the caller's buffer need not outlive the call.
    file->path = path;
    return BLF_FILE_OK;
}

int f_close(BlfFile* file) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    int rc = std::fclose(file->fp);
    file->fp = nullptr;
    return rc == 0 ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_read(BlfFile* file, void* buffer, size_t count, size_t* out_count) {
    if (out_count) *out_count = 0;
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    // A zero count reads nothing and counts as complete. pos moves by the bytes actually read, so
    // it stays with the stream after a short read.
    size_t n = count ? std::fread(buffer, 1, count, file->fp) : 0;
    file->pos += n;
    if (out_count) *out_count = n;
    return n == count ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_write(BlfFile* file, const void* data, size_t count, size_t* out_count) {
    if (out_count) *out_count = 0;
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    size_t n = count ? std::fwrite(data, 1, count, file->fp) : 0;
    if (out_count) *out_count = n;
    file->pos += n;
    // size only grows here; overwriting earlier bytes leaves it unchanged.
    if (file->pos > file->size) file->size = file->pos;
    return n == count ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_lseek(BlfFile* file, uint64_t offset) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    // off_t is signed, so an offset above INT64_MAX cannot be passed and is refused rather than
    // turning negative.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return BLF_FILE_SHORT;
    if (fseeko(file->fp, static_cast<off_t>(offset), SEEK_SET) != 0) return BLF_FILE_SHORT;
    file->pos = offset;
    return BLF_FILE_OK;
}

int f_sync(BlfFile* file) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    return std::fflush(file->fp) == 0 ? BLF_FILE_OK : BLF_FILE_SHORT;
}

int f_pwrite(BlfFile* file, const void* data, size_t count, uint64_t offset) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    if (offset > static_cast<uint64_t>(INT64_MAX)) return BLF_FILE_SHORT;
    const char* p = static_cast<const char*>(data);
    // pwrite may write fewer bytes than asked, so the loop continues from where it stopped; a zero
    // or negative return ends it as a failure. Neither pos nor size changes here.
    while (count > 0) {
        ssize_t n = ::pwrite(fileno(file->fp), p, count, static_cast<off_t>(offset));
        if (n <= 0) return BLF_FILE_SHORT;
        p += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return BLF_FILE_OK;
}

int f_truncate(BlfFile* file, uint64_t length) {
    if (!file || !file->fp) return BLF_FILE_NOT_OPEN;
    if (length > static_cast<uint64_t>(INT64_MAX)) return BLF_FILE_SHORT;
    // Clears the stream's error and end-of-file flags, which a failed write before this call may
    // have set.
    std::clearerr(file->fp);
    if (::ftruncate(fileno(file->fp), static_cast<off_t>(length)) != 0) return BLF_FILE_SHORT;
    if (fseeko(file->fp, static_cast<off_t>(length), SEEK_SET) != 0) return BLF_FILE_SHORT;
    file->pos = length;
    file->size = length;
    return BLF_FILE_OK;
}
