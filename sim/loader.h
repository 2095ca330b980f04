// The generation-3 loader: on the loader request (0xFF) such a device leaves
// the bus and shows a USB mass-storage boot volume, simulated as a directory,
// a mount-table line and a /dev/disk/by-label style link under a directory the
// test chooses. An image written there as ZMCLI_UPDATE.BIN is checked with
// the loader's own UF2 reader; a good one brings the device back after
// loader_delay_ms with the version embedded in the image.
#pragma once

#include <string>
#include <vector>

namespace zm::sim {

class World;
class Device;

// Called for 0xFF. True when the device went into its loader; false when it
// has none (not generation 3, or no boot-volume directory set), and the
// caller power-cycles it as before.
bool loader_enter(World& world, Device& dev);

// `zmsim ctl loader ...` (words after "loader"); the reply lines after "OK".
// Throws std::runtime_error with the message on bad input.
std::string loader_control(World& world, const std::vector<std::string>& args);

// The loader's UF2 check; on success *version is the embedded version as
// the model stores firmware (major in the top byte). Empty reason = valid.
std::string loader_check_image(const std::vector<unsigned char>& image, unsigned* version);

} // namespace zm::sim
