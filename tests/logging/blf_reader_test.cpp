/*
 * Drives BLFReader over hand-built BLF bytes and over files from the library's own writer, then
 * checks what each getnextmsg call delivers. Each test builds bytes with the blfbuild helpers, and
 * read_bytes writes them to a temporary file. read_all then pulls messages until the reader
 * returns 0 or a negative code, and keeps that code in Pass::end. Items with rc 1 are frames
 * mapped into the reader's fixed body layout; other objects come back with rc 2 and their own type
 * number. The tests cover header checks, object kinds, malformed objects, container splits,
 * truncated files and zlib containers.
 */
#include <gtest/gtest.h>

#include "engines/logfmt/blfreader.h"
#include "engines/logfmt/logwriter.h"
#include "engines/logfmt/zmcli_blf.h"
#include "tests/logging/blfbuild.h"
#include "tests/logging/records.h"
#include "tests/logging/tempdir.h"

using namespace zmtest;

namespace {

// One getnextmsg result: its return code, the type it reports, the object header and a copy of the
// whole BLF_BODY_SIZE body buffer.
struct Item {
    int rc;
    uint32_t type;
    BLFObjectHeader oh;
    Bytes body;
};

// All items of one pass and how it ended. end stays -2 when BLFReader_init refuses the file;
// otherwise it holds the first return code that was not positive.
struct Pass {
    std::vector<Item> items;
    int end; // 0 or -1
};

// Calls getnextmsg until it returns 0 or less. The guard caps the loop at 100000 calls, so a
// reader that never ends leaves end at -2 and fails the test instead of hanging.
Pass read_all(const std::string& path) {
    Pass pass{{}, -2};
    BLFReader* r = BLFReader_init(path.c_str());
    if (!r) return pass;
    for (int guard = 0; guard < 100000; ++guard) {
        BLFBaseHeader base;
        Item it{};
        uint8_t body[BLF_BODY_SIZE];
        it.rc = BLFReader_getnextmsg(r, &base, &it.oh, body, &it.type);
        // 0 is the normal end and a negative value an error. Either stops the pass, and that code
        // becomes end.
        if (it.rc <= 0) {
            pass.end = it.rc;
            break;
        }
        it.body.assign(body, body + BLF_BODY_SIZE);
        pass.items.push_back(it);
    }
    BLFReader_close(r);
    return pass;
}

// Every call overwrites the same in.blf inside tmp, so a test can read many byte strings in turn.
Pass read_bytes(const TempDir& tmp, const Bytes& bytes) {
    std::string path = tmp.path("in.blf");
    write_file(path, bytes);
    return read_all(path);
}

// Collects the 32-bit value at body offset 4 of each rc 1 item, which is the frame id in the CAN
// layout. rc 2 objects are skipped, so an unmapped object leaves no gap in the list.
std::vector<uint32_t> ids(const Pass& p) {
    std::vector<uint32_t> v;
    for (const auto& it : p.items)
        if (it.rc == 1) v.push_back(le32(it.body, 4));
    return v;
}

// Concatenates count type 1 objects of 48 bytes each (a 32-byte header and a 16-byte body). Object
// i has id 0x100+i, data seq(8, i) and stamp i*1000, so each object's content shows its index.
Bytes can_stream(int count) {
    Bytes s;
    for (int i = 0; i < count; ++i) {
        Bytes o = blf_object(1, can_body(1, 0x100 + i, 0, 8, seq(8, static_cast<uint8_t>(i))), i * 1000);
        s.insert(s.end(), o.begin(), o.end());
    }
    return s;
}

} // namespace

// A bare 144-byte header holds no objects, so the pass ends at once with 0. Each damaged copy must
// make BLFReader_init return null, which leaves end at -2.
TEST(BlfReader, HeaderChecks) {
    TempDir tmp;
    EXPECT_EQ(0, read_bytes(tmp, blf_file_header()).end) << "header only: end of file at once";
    Bytes bad = blf_file_header();
    bad[0] = 'X';
    EXPECT_EQ(-2, read_bytes(tmp, bad).end) << "signature";
    Bytes big = blf_file_header();
    // Bytes 4 and 5 set the little-endian header size to 0x01F0 = 496, more than the 144 bytes
    // present.
    big[4] = 0xF0;
    big[5] = 0x01;
    EXPECT_EQ(-2, read_bytes(tmp, big).end) << "header larger than the file";
    EXPECT_EQ(-2, read_bytes(tmp, Bytes(40, 0)).end) << "shorter than 72 bytes";
    EXPECT_EQ(nullptr, BLFReader_init(tmp.path("missing.blf").c_str()));
    EXPECT_EQ(nullptr, BLFReader_init(""));
}

// A type 42 object with body channel 2, identifier 0x10 and value 1 comes first and is answered
// with rc 2. The LIN frame on channel 2 with id 0x10 then gets body byte 25 set to 1, while the
// same frame on channel 3 gets 0.
TEST(BlfReader, LinChecksumModelsFollowChannelAndIdentifier) {
    TempDir tmp;
    Bytes s;
    for (const Bytes& o :
         {blf_object(42, Bytes{2, 0, 0x10, 1, 0, 0, 0, 0}), blf_object(11, lin_body(2, 0x10, {1, 2}, 0x77, 1)),
          blf_object(11, lin_body(3, 0x10, {1, 2}, 0x77, 0))})
        s.insert(s.end(), o.begin(), o.end());
    // Cut 4096 is larger than the whole stream, so all three objects share one container.
    Pass p = read_bytes(tmp, blf_file(s, 4096));
    ASSERT_EQ(0, p.end);
    ASSERT_EQ(3u, p.items.size());
    EXPECT_EQ(2, p.items[0].rc);
    EXPECT_EQ(42u, p.items[0].type);
    EXPECT_EQ(1, p.items[1].rc);
    EXPECT_EQ(11u, p.items[1].type);
    EXPECT_EQ(1, p.items[1].body[24]);
    EXPECT_EQ(1, p.items[1].body[25]);
    EXPECT_EQ(0, p.items[2].body[25]) << "another channel has no model";
}

// Five objects of different types and header versions share one container; each check compares the
// reader's output layout.
TEST(BlfReader, ObjectKinds) {
    TempDir tmp;
    Bytes s;
    auto add = [&](const Bytes& o) { s.insert(s.end(), o.begin(), o.end()); };
    // CAN_MESSAGE2: the first 16 bytes are a CAN_MESSAGE, the rest is skipped.
    Bytes can2 = can_body(1, 0x222, 0, 2, {0xAA, 0xBB});
    // The 0xEE filler beyond the 16 CAN bytes would show up at body[16] if the reader copied past
    // them.
    can2.resize(32, 0xEE);
    add(blf_object(86, can2));
    add(blf_object(5, Bytes(13, 0x55))); // unknown type with a padded odd body
    // Channel 4, DLC 9, 12 valid bytes, an id with bit 31 set, flags 0x1000|0x2000 and dir 1. The
    // reader reports type 100 with these fields regrouped and the flags folded to 0x03.
    add(blf_object(101, fd64_body(4, 9, 12, 0x80000333, 0x1000 | 0x2000, 1, seq(12, 0x30))));
    add(blf_object(1, can_body(1, 0x444, 0, 1, {7}), 5, 2, 1)); // header version 2, 10 us units
    // A 132-byte type 57 body whose set bytes reappear in the type 11 layout: channel from 12, id
    // from 37, DLC from 38, data from 112, checksum from 120 and direction from 122.
    Bytes lin2(132, 0);
    lin2[12] = 5;
    lin2[37] = 0x21;
    lin2[38] = 2;
    lin2[39] = 1;
    lin2[112] = 0xC1;
    lin2[113] = 0xC2;
    lin2[120] = 0x99;
    lin2[122] = 1;
    add(blf_object(57, lin2));
    Pass p = read_bytes(tmp, blf_file(s, 4096));
    ASSERT_EQ(0, p.end);
    ASSERT_EQ(5u, p.items.size());

    // The type 86 object comes back as a plain type 1 CAN message.
    EXPECT_EQ(1u, p.items[0].type);
    EXPECT_EQ(0x222u, le32(p.items[0].body, 4));
    EXPECT_EQ(0xBB, p.items[0].body[9]);
    EXPECT_EQ(0, p.items[0].body[16]) << "nothing past the 16 bytes";

    EXPECT_EQ(2, p.items[1].rc);
    EXPECT_EQ(5u, p.items[1].type);

    const Bytes& fd = p.items[2].body;
    EXPECT_EQ(100u, p.items[2].type);
    EXPECT_EQ(4u, le16(fd, 0));
    EXPECT_EQ(0x01, fd[2]) << "transmitted";
    EXPECT_EQ(9, fd[3]);
    EXPECT_EQ(0x80000333u, le32(fd, 4));
    EXPECT_EQ(0x03, fd[13]) << "EDL | BRS";
    EXPECT_EQ(12, fd[14]);
    EXPECT_EQ(seq(12, 0x30), Bytes(fd.begin() + 20, fd.begin() + 32));

    // Header flags 1 select 10 us units, so stamp 5 converts to 50000 ns.
    EXPECT_EQ(1u, p.items[3].oh.flags);
    EXPECT_EQ(5u, p.items[3].oh.timestamp);
    EXPECT_EQ(50000u, BLFReader_timestampToNanoseconds(p.items[3].oh.flags, p.items[3].oh.timestamp));
    // 1844674407370956 * 10000 is above 2^64-1, so the conversion saturates to all ones instead of
    // wrapping.
    EXPECT_EQ(~0ull, BLFReader_timestampToNanoseconds(1, 1844674407370956ull));
    EXPECT_EQ(123u, BLFReader_timestampToNanoseconds(2, 123));

    const Bytes& lin = p.items[4].body;
    EXPECT_EQ(11u, p.items[4].type);
    EXPECT_EQ(5u, le16(lin, 0));
    EXPECT_EQ(0x21, lin[2]);
    EXPECT_EQ(2, lin[3]);
    EXPECT_EQ(0xC1, lin[4]);
    EXPECT_EQ(0xC2, lin[5]);
    EXPECT_EQ(0x99u, le16(lin, 16));
    EXPECT_EQ(1, lin[18]);
    EXPECT_EQ(1, lin[24]);
    EXPECT_EQ(1, lin[25]);
}

// Each case puts one good CAN object before a bad one. The pass must end with -1 after delivering
// the given number of items.
TEST(BlfReader, MalformedObjectsEndThePass) {
    TempDir tmp;
    struct Case {
        const char* what;
        Bytes file;
        size_t delivered;
    };
    Bytes good = blf_object(1, can_body(1, 0x1, 0, 1, {1}));
    auto then = [&](const Bytes& bad) {
        Bytes s = good;
        s.insert(s.end(), bad.begin(), bad.end());
        return blf_file(s, 4096);
    };
    Bytes wrong_sig = blf_object(1, can_body(1, 0x2, 0, 1, {1}));
    wrong_sig[0] = 'X';
    Bytes version3 = blf_object(1, can_body(1, 0x2, 0, 1, {1}));
    // Byte 6 is the low byte of the object header's version field.
    version3[6] = 3;
    Bytes short_body = blf_object(100, Bytes(40, 0)); // CAN_FD_MESSAGE needs 84 bytes
    Bytes small_size = blf_object(1, can_body(1, 0x2, 0, 1, {1}));
    // Byte 8 is the low byte of the object size; 20 is below the 32-byte header.
    small_size[8] = 20; // object size below the header size
    // A stored payload whose method field says 2, placed after a normal container that holds the
    // good object.
    Bytes zlib = blf_container(good, 2);
    Bytes with_zlib = blf_file(good, 4096);
    with_zlib.insert(with_zlib.end(), zlib.begin(), zlib.end());
    Bytes bad_uncompressed = blf_container(good);
    // Byte 24 is the low byte of the container's uncompressed size. Adding 4 makes it disagree
    // with the payload, and because this container holds the only object nothing is delivered.
    bad_uncompressed[24] += 4;
    Bytes with_bad_size = blf_file_header();
    with_bad_size.insert(with_bad_size.end(), bad_uncompressed.begin(), bad_uncompressed.end());
    Case cases[] = {
        {"signature", then(wrong_sig), 1},
        {"header version 3", then(version3), 1},
        {"body shorter than its type", then(short_body), 1},
        {"object size below header size", then(small_size), 1},
        {"LIN DLC above 8", then(blf_object(11, lin_body(1, 1, seq(9), 0, 0))), 1},
        {"FD64 without EDL and 12 bytes", then(blf_object(101, fd64_body(1, 9, 12, 1, 0, 0, seq(12)))), 1},
        {"FD64 valid bytes beyond the object", then(blf_object(101, fd64_body(1, 9, 12, 1, 0x1000, 0, seq(4)))), 1},
        {"compressed (zlib) container", with_zlib, 1},
        {"container size mismatch", with_bad_size, 0},
    };
    for (const auto& c : cases) {
        Pass p = read_bytes(tmp, c.file);
        EXPECT_EQ(-1, p.end) << c.what;
        EXPECT_EQ(c.delivered, p.items.size()) << c.what;
    }
}

TEST(BlfReader, ObjectsSplitAcrossContainersComeBackWhole) {
    TempDir tmp;
    Bytes s = can_stream(40);
    // Cut sizes that split object headers, bodies and padding, with both
    // padding conventions seen behind containers.
    for (size_t cut : {7, 16, 33, 48, 101, 1000}) {
        // odd pads by (32+size)%4 instead of up to the next multiple of 4. For a 33-byte part,
        // standard padding is 3 bytes and odd padding is 1.
        for (bool odd : {false, true}) {
            Pass p = read_bytes(tmp, blf_file(s, cut, odd));
            ASSERT_EQ(0, p.end) << cut << " " << odd;
            ASSERT_EQ(40u, p.items.size()) << cut << " " << odd;
            for (int i = 0; i < 40; ++i) {
                EXPECT_EQ(0x100u + i, le32(p.items[i].body, 4));
                EXPECT_EQ(seq(8, static_cast<uint8_t>(i)),
                          Bytes(p.items[i].body.begin() + 8, p.items[i].body.begin() + 16));
                EXPECT_EQ(uint64_t(i) * 1000, p.items[i].oh.timestamp);
            }
        }
    }
}

// Objects placed straight after the file header, with no container, are read in order around a
// container. The type 5 object yields rc 2 and no id, so ids gives 0x11, 0x22, 0x33.
TEST(BlfReader, TopLevelObjectsOutsideContainers) {
    TempDir tmp;
    Bytes f = blf_file_header();
    Bytes a = blf_object(1, can_body(1, 0x11, 0, 0, {}));
    Bytes c = blf_container(blf_object(1, can_body(1, 0x22, 0, 0, {})));
    Bytes b = blf_object(5, Bytes(3, 1));
    Bytes d = blf_object(1, can_body(1, 0x33, 0, 0, {}));
    for (const Bytes* x : {&a, &c, &b, &d}) f.insert(f.end(), x->begin(), x->end());
    Pass p = read_bytes(tmp, f);
    EXPECT_EQ(0, p.end);
    EXPECT_EQ((std::vector<uint32_t>{0x11, 0x22, 0x33}), ids(p));
}

TEST(BlfReader, FileCutShortReadsEveryCompleteObject) {
    TempDir tmp;
    // Our own writer's file (containers of 53 objects) and another writer's
    // (objects split across 100-byte containers); all objects are 48 bytes.
    std::string ours = tmp.path("ours.blf");
    // Start time 1 and write times 1+i; each of the 60 writes must return 1.
    ZMCLI_BlfHandle h = zmcli_blf_open(ours.c_str(), 1);
    for (int i = 0; i < 60; ++i) {
        auto m = make_can({.id = static_cast<uint32_t>(0x100 + i), .dlc = 8, .data = seq(8, static_cast<uint8_t>(i))});
        ASSERT_EQ(1, zmcli_blf_write_at(h, &m, 1, -1, 1 + i));
    }
    ASSERT_EQ(0, zmcli_blf_close(h));
    const Bytes files[] = {read_file(ours), blf_file(can_stream(12), 100)};
    for (const Bytes& full : files) {
        // File offset of every payload byte, from the container headers.
        std::vector<size_t> where;
        size_t last_container = 0;
        // Containers start at 144. Each one's payload size is at offset 24, its payload starts 32
        // bytes in, and it is padded to a multiple of 4. A 100-byte payload gives 132 bytes and no
        // padding.
        for (size_t pos = 144; pos < full.size();) {
            last_container = pos;
            uint32_t payload = le32(full, pos + 24);
            for (uint32_t k = 0; k < payload; ++k) where.push_back(pos + 32 + k);
            pos += 32 + payload + (4 - (32 + payload) % 4) % 4;
        }
        // Every object in both files is 48 bytes, so the payload byte count divided by 48 is the
        // object count.
        const size_t total = where.size() / 48;
        // Our file (60 objects, over 3000 bytes) is cut only inside its last container to keep the
        // loop short. The 12-object file is cut at every length past the header.
        size_t from = full.size() > 2000 ? last_container : 144;
        for (size_t len = from; len < full.size(); ++len) {
            size_t complete = 0;
            while (complete < total && where[48 * (complete + 1) - 1] < len) ++complete;
            Pass p = read_bytes(tmp, Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(len)));
            std::vector<uint32_t> got = ids(p);
            ASSERT_EQ(complete, got.size()) << "cut at " << len;
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(0x100u + i, got[i]);
            EXPECT_TRUE(p.end == 0 || p.end == -1);
        }
        EXPECT_EQ(total, ids(read_bytes(tmp, full)).size());
    }
}

// mixed alternates stored and zlib containers. Cut 4096 puts all 1920 stream bytes into a single
// container.
TEST(BlfReader, ZlibContainersReadLikeStoredOnes) {
    TempDir tmp;
    Bytes s = can_stream(40);
    for (Packing packing : {Packing::zlib, Packing::mixed}) {
        for (size_t cut : {7, 33, 101, 1000, 4096}) {
            Pass p = read_bytes(tmp, blf_file(s, cut, false, packing));
            ASSERT_EQ(0, p.end) << cut;
            ASSERT_EQ(40u, p.items.size()) << cut;
            for (int i = 0; i < 40; ++i) {
                EXPECT_EQ(0x100u + i, le32(p.items[i].body, 4));
                EXPECT_EQ(seq(8, static_cast<uint8_t>(i)),
                          Bytes(p.items[i].body.begin() + 8, p.items[i].body.begin() + 16));
                EXPECT_EQ(uint64_t(i) * 1000, p.items[i].oh.timestamp);
            }
        }
    }
}

TEST(BlfReader, ZlibContainerBounds) {
    TempDir tmp;
    Bytes good = blf_object(1, can_body(1, 0x1, 0, 1, {1}));
    Bytes objects = can_stream(3);
    auto file_of = [&](const Bytes& container) {
        Bytes f = blf_file(good, 4096);
        f.insert(f.end(), container.begin(), container.end());
        return f;
    };
    // 40 MiB of zeros pack into about 40 KiB: a bomb, refused by its declared size.
    Bytes bomb_data(40u << 20, 0);
    // A declared size of 4 GiB - 1 over a few bytes of payload: no allocation.
    Bytes huge = blf_zcontainer(objects, 0xFFFFFFFFu);
    // Not zlib at all (a stored payload marked compressed).
    Bytes stored_as_zlib = blf_container(objects, 2);
    // Method 1 and 3 are not read.
    Bytes method3 = blf_container(objects, 3);
    struct Case {
        const char* what;
        Bytes file;
    } cases[] = {
        {"inflates beyond the bound", file_of(blf_zcontainer(bomb_data))},
        {"declares more than the bound", file_of(huge)},
        {"inflates to more than declared", file_of(blf_zcontainer(objects, static_cast<int64_t>(objects.size()) - 4))},
        {"inflates to less than declared", file_of(blf_zcontainer(objects, static_cast<int64_t>(objects.size()) + 4))},
        {"payload is not zlib", file_of(stored_as_zlib)},
        {"unknown compression method", file_of(method3)},
    };
    // Each bad container follows one normal container, whose object must still come out before the
    // -1.
    for (const auto& c : cases) {
        Pass p = read_bytes(tmp, c.file);
        EXPECT_EQ(-1, p.end) << c.what;
        EXPECT_EQ(1u, p.items.size()) << c.what << ": the object before it is delivered";
    }
}

TEST(BlfReader, ZlibFileCutShortReadsWhatItsBytesHold) {
    TempDir tmp;
    const Bytes full = blf_file(can_stream(30), 480, false, Packing::zlib); // 10 objects a container
    size_t last = 0;
    // Every prefix from the bare header to the full file: the count never drops, ids stay in
    // order, and the full file yields all 30.
    for (size_t len = 144; len <= full.size(); ++len) {
        Pass p = read_bytes(tmp, Bytes(full.begin(), full.begin() + static_cast<ptrdiff_t>(len)));
        const std::vector<uint32_t> got = ids(p);
        ASSERT_TRUE(p.end == 0 || p.end == -1) << len;
        ASSERT_GE(got.size(), last) << "a longer file never yields fewer objects: " << len;
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(0x100u + i, got[i]) << len;
        last = got.size();
    }
    EXPECT_EQ(30u, last);
}
