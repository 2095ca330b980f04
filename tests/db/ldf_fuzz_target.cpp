/*
 * Feeds one input to parse_ldf_text and traps when a refusal has no message or an accepted model
 * breaks a promise. The promises are: a positive speed, a master, at least one frame and no NUL in
 * the text. Each frame not typed sporadic needs identifier 0..63 and length 1..8. Checksum and
 * operation exist exactly when the identifier is not negative, each frame is found by name, and
 * each delay is in (0, 65535].
 */
#include "tests/db/ldf_fuzz_target.h"

#include "engines/db/zmcli_ldf.h"

#include <string>
#include <string_view>

int zm_fuzz_ldf(const uint8_t* data, size_t size) {
    zmdb::LdfModel model;
    std::string error;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!zmdb::parse_ldf_text(text, model, error)) {
        if (error.empty()) __builtin_trap();
        return 0;
    }
    if (model.speed_bps <= 0 || model.master.empty() || model.frames.empty()) __builtin_trap();
    // A NUL would cut names short wherever they are printed: never accepted.
    if (text.find('\0') != std::string_view::npos) __builtin_trap();
    for (const zmdb::LdfFrame& f : model.frames) {
        if (f.type != "sporadic" && (f.id < 0 || f.id > 63 || f.length < 1 || f.length > 8)) __builtin_trap();
        uint8_t payload[8];
        zmdb::frame_initial_payload(model, f, payload);
        const char* checksum = zmdb::checksum_name(model, f);
        const char* operation = zmdb::frame_operation(model, f);
        if ((checksum == nullptr) != (f.id < 0) || (operation == nullptr) != (f.id < 0)) __builtin_trap();
        if (zmdb::find_frame(model, f.name) == nullptr) __builtin_trap();
    }
    for (const zmdb::LdfSchedule& s : model.schedules)
        for (const zmdb::LdfScheduleEntry& e : s.entries)
            if (!(e.delay_ms > 0 && e.delay_ms <= 65535)) __builtin_trap();
    return 0;
}
