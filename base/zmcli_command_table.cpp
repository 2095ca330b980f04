// The command table: one row per command path with its help texts, its
// option array and its policy class. This file is the single source of
// truth for help, option validation, format validation and the operation
// metadata that the daemon and the Web service read.
//
// Adding a command: add its option array (or reuse one), then one OP() row
// in the right place of g_commands. A group row (GROUP) introduces
// sub-actions and shares its members' option array.
#include "base/zmcli_command_table.h"
#include "base/zmcli_command_types.h"

// One readable row per option and per command; keep the formatter away.
// clang-format off
namespace {

// OPT fills the eight option fields in the macro's parameter order: syntax, required, default,
// unit, description, then type, constraints and exclusive. OPT passes nullptr for the last three.
// Every value given in this file is a string literal or nullptr, so no row owns memory. A reader
// must test each pointer before use, because default and unit are nullptr in many rows. For
// example, --channel in opt_doctor has neither.
#define OPT(syntax, required, def, unit, desc) {syntax, required, def, unit, desc, nullptr, nullptr, nullptr}
// OPTX sets the three trailing fields as well. In the rows shown, constraints is written as
// "min..max", such as "1000..60000" for --timeout of opt_device_reset. Type is "integer" or
// nullptr. Exclusive names another option of the same array without its leading dashes, as
// "version" does on --check of opt_update. Any of the three may still be nullptr, so OPTX with
// three nullptr arguments gives the same row as OPT.
#define OPTX(syntax, required, def, unit, desc, type, constraints, exclusive) \
    {syntax, required, def, unit, desc, type, constraints, exclusive}
// OPTS expands to two arguments, the array and its element count, and these fill the options
// pointer and count of a command row. The count comes from sizeof, so it is right only when OPTS
// is given the array itself. A pointer argument would divide the pointer's size by the row size.
// Example: OPTS(opt_doctor) gives opt_doctor, 1, and OPTS(opt_bench_init) gives opt_bench_init,
// 28. An array built from a macro counts after expansion, so opt_uds_config counts six rows.
#define OPTS(array) array, static_cast<int32_t>(sizeof(array) / sizeof((array)[0]))
// NO_OPTS is used where a command has no option array of its own: a null pointer paired with a
// count of zero. A loop bounded by the count then visits no row and never reaches the null
// pointer. Rows using it include help, version, channel enumerate, uds list, replay stop, the
// auto-recover group with its three actions, and the stop and status rows of daemon, gateway,
// socketcand and web.
#define NO_OPTS nullptr, 0

// ---- policy classes ---------------------------------------------------------

const char kNotExposed[] = "not exposed through typed HTTP service";
// kTyped is the note of every policy class whose HTTP field is ZMCLI_HTTP_READ or
// ZMCLI_HTTP_MUTATE. The classes carrying it are also exactly the ones whose fifth value is 1. A
// class given this note with ZMCLI_HTTP_DISABLED, or the reverse, would break that pairing.
const char kTyped[] = "typed REST resource";
// Only DISRUPTIVE_JOB uses kDisruptive. Its HTTP field is disabled, like the kNotExposed classes,
// but it carries this separate note text instead of kNotExposed.
const char kDisruptive[] = "device-disruptive operation remains local-only";

// Each policy class lists, in order: a permission, an execution place, an HTTP exposure, two
// integers and a note. Each class name spells out its fields. READ, FILE, ADMIN, BUS and
// DISRUPTIVE stand for the permission. LOCAL, DAEMON and JOB stand for the execution. A _REST
// suffix marks an HTTP field other than disabled. Across the fifteen classes, the fourth value is
// 1 exactly in the four READ_ classes. READ_LOCAL serves help, doctor, ai status, bench validate,
// checksum, database validate and the dbc, ldf and a2l inspection rows.
const ZMCLI_PolicyClass READ_LOCAL = {ZMCLI_PERMISSION_READ, ZMCLI_EXECUTION_LOCAL, ZMCLI_HTTP_DISABLED, 1, 0, kNotExposed};
// READ_LOCAL_REST differs from READ_LOCAL only in three places: ZMCLI_HTTP_READ, a fifth value of
// 1, and the kTyped note. Every class with ZMCLI_PERMISSION_READ that is exposed uses
// ZMCLI_HTTP_READ, while all other exposed classes use ZMCLI_HTTP_MUTATE. Rows using this class
// are version, bench show, database list and info, and the modbus reads: read, file-record read,
// fifo read, status, and the list, show and read actions of resource and command.
const ZMCLI_PolicyClass READ_LOCAL_REST = {ZMCLI_PERMISSION_READ, ZMCLI_EXECUTION_LOCAL, ZMCLI_HTTP_READ, 1, 1, kTyped};
// FILE_LOCAL covers the local commands that write host files but are kept off HTTP. These are ai
// setup, bench init, bench import, convert, and the typed dbc load, ldf load and a2l load.
// Database load and unload do the same kind of registration under FILE_LOCAL_REST. Moving one of
// these rows between the two classes changes only the HTTP exposure, the fifth value and the note.
const ZMCLI_PolicyClass FILE_LOCAL = {ZMCLI_PERMISSION_HOST_FILE_WRITE, ZMCLI_EXECUTION_LOCAL, ZMCLI_HTTP_DISABLED, 0, 0, kNotExposed};
// ADMIN_LOCAL is referenced by one row only, update.
const ZMCLI_PolicyClass ADMIN_LOCAL = {ZMCLI_PERMISSION_SERVICE_ADMIN, ZMCLI_EXECUTION_LOCAL, ZMCLI_HTTP_DISABLED, 0, 0, kNotExposed};
// READ_DAEMON covers the daemon reads kept off HTTP. These include channel enumerate and status,
// the get, list, show and status actions under can, lin and uds config, lin response, lin
// schedule, uds present and offline, plus message recv, isotp recv, uds list, some uds dtc reads,
// and daemon, socketcand and web status.
const ZMCLI_PolicyClass READ_DAEMON = {ZMCLI_PERMISSION_READ, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_DISABLED, 1, 0, kNotExposed};
// DISRUPTIVE_JOB is the only class with ZMCLI_EXECUTION_JOB and
// ZMCLI_PERMISSION_DEVICE_DISRUPTIVE. It is used only by the device reset and device update rows.
// Both rows' notes say the device is interrupted or rebooted.
const ZMCLI_PolicyClass DISRUPTIVE_JOB = {ZMCLI_PERMISSION_DEVICE_DISRUPTIVE, ZMCLI_EXECUTION_JOB, ZMCLI_HTTP_DISABLED, 0, 0, kDisruptive};
// READ_DAEMON_REST serves channel info, txtask list, route list, logging status, replay status,
// gateway status, modbus poll status, both modbus value actions, and the xcp read rows: config
// get, status, memory read and checksum, measurement and characteristic read, and daq receive,
// status and event-channel.
const ZMCLI_PolicyClass READ_DAEMON_REST = {ZMCLI_PERMISSION_READ, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_READ, 1, 1, kTyped};
// ADMIN_DAEMON_REST is used by channel open, channel close, gateway start and gateway stop. These
// are the only administrative rows reachable through HTTP, and they take ZMCLI_HTTP_MUTATE.
const ZMCLI_PolicyClass ADMIN_DAEMON_REST = {ZMCLI_PERMISSION_SERVICE_ADMIN, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_MUTATE, 0, 1, kTyped};
// ADMIN_DAEMON keeps daemon administration off HTTP. It covers channel claim and release, daemon
// start, stop and restart, and the start and stop rows of socketcand and web.
const ZMCLI_PolicyClass ADMIN_DAEMON = {ZMCLI_PERMISSION_SERVICE_ADMIN, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_DISABLED, 0, 0, kNotExposed};
// BUS_DAEMON serves the daemon rows that act on a bus without HTTP exposure. These include channel
// power on, off and cycle, can and lin config set, the lin response and schedule writes, autoset,
// recover, the auto-recover switches, reset-defaults, isotp send and ecu-sim, most uds rows, the
// ldf schedule activate and deactivate rows, and the offline actions.
const ZMCLI_PolicyClass BUS_DAEMON = {ZMCLI_PERMISSION_BUS_WRITE, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_DISABLED, 0, 0, kNotExposed};
// BUS_DAEMON_REST covers message send, txtask add and remove, route add and remove, logging stop,
// replay start and stop, modbus poll start and stop, and the xcp rows that change state: config
// set, connect, disconnect, unlock, memory write, characteristic write, and daq create, start,
// stop and delete.
const ZMCLI_PolicyClass BUS_DAEMON_REST = {ZMCLI_PERMISSION_BUS_WRITE, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_MUTATE, 0, 1, kTyped};
// FILE_DAEMON is referenced by one row only, uds save, which writes the loaded service database to
// a file.
const ZMCLI_PolicyClass FILE_DAEMON = {ZMCLI_PERMISSION_HOST_FILE_WRITE, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_DISABLED, 0, 0, kNotExposed};
// BUS_LOCAL_REST is used only by the four Modbus write rows: write, file-record write, resource
// write and command write. These run locally yet take ZMCLI_HTTP_MUTATE, unlike the daemon-side
// bus classes.
const ZMCLI_PolicyClass BUS_LOCAL_REST = {ZMCLI_PERMISSION_BUS_WRITE, ZMCLI_EXECUTION_LOCAL, ZMCLI_HTTP_MUTATE, 0, 1, kTyped};
// FILE_LOCAL_REST is used by database load and database unload only.
const ZMCLI_PolicyClass FILE_LOCAL_REST = {ZMCLI_PERMISSION_HOST_FILE_WRITE, ZMCLI_EXECUTION_LOCAL, ZMCLI_HTTP_MUTATE, 0, 1, kTyped};
// FILE_DAEMON_REST is referenced by the logging start row alone.
const ZMCLI_PolicyClass FILE_DAEMON_REST = {ZMCLI_PERMISSION_HOST_FILE_WRITE, ZMCLI_EXECUTION_DAEMON, ZMCLI_HTTP_MUTATE, 0, 1, kTyped};

// ---- option arrays ----------------------------------------------------------

const ZMCLI_CommandOption opt_doctor[] = {
    OPT("--channel=<spec>", "no", nullptr, nullptr, "Also try to open this channel."),
};

// opt_ai is shared by ai setup and ai status. Its --target default of "all" is plain help text,
// and nothing in this row turns it into a value.
const ZMCLI_CommandOption opt_ai[] = {
    OPT("--target=<all|codex|claude>", "no", "all", nullptr, "Agent skill directories to install into or inspect."),
};

// opt_bench_init has 28 rows, and every one is required "no", so this table accepts bench init
// with no options at all. The --database row puts two aliases in one syntax string separated by ",
// ". Defaults such as "default network or main" are prose for help, not parseable values. The unit
// column separates kbps for the CAN rates from bps for the LIN rate.
const ZMCLI_CommandOption opt_bench_init[] = {
    OPT("--global", "no", "off", nullptr, "Edit the user-wide bench instead of the project bench."),
    OPT("--force", "no", "off", nullptr, "Replace an invalid existing bench profile with defaults."),
    OPT("--network=<name>", "no", "default network or main", nullptr, "Logical network to create or edit."),
    OPT("--node=<name>", "no", "default node or target", nullptr, "Logical node to create or edit."),
    OPT("--target=<name>", "no", nullptr, nullptr, "Target name of the bench."),
    OPT("--variant=<name>", "no", nullptr, nullptr, "Target variant."),
    OPT("--kind=<kind>", "no", "target", nullptr, "Kind of the target."),
    OPT("--default-network=<name>", "no", nullptr, nullptr, "Network used when a command names none."),
    OPT("--default-node=<name>", "no", nullptr, nullptr, "Node used when a command names none."),
    OPT("--channel=<spec>", "no", nullptr, nullptr, "Local analyzer channel bound to the network."),
    OPT("--bus=<can|lin|modbus-rtu|modbus-ascii|modbus-tcp>", "no", nullptr, nullptr, "Bus type of the network."),
    OPT("--mode=<mode>", "no", nullptr, nullptr, "Channel mode of the network."),
    OPT("--nbitrate=<rate>", "no", nullptr, "kbps", "CAN nominal bit rate."),
    OPT("--dbitrate=<rate>", "no", nullptr, "kbps", "CAN FD data bit rate."),
    OPT("--bitrate=<rate>", "no", nullptr, "bps", "LIN bit rate."),
    OPT("--database=<file>, --dbc=<file>", "no", nullptr, nullptr, "Database file of the network."),
    OPT("--request-id=<CAN-ID>", "no", nullptr, nullptr, "Diagnostic request identifier of the node."),
    OPT("--response-id=<CAN-ID>", "no", nullptr, nullptr, "Diagnostic response identifier of the node."),
    OPT("--addressing=<mode>", "no", "normal-11bit", nullptr, "Diagnostic addressing of the node."),
    OPT("--padding=<byte>", "no", nullptr, nullptr, "Diagnostic frame padding byte."),
    OPT("--modbus-unit-id=<id>", "no", nullptr, nullptr, "Modbus unit identifier of the node."),
    OPT("--termination=<120|60|off|auto>", "no", nullptr, nullptr, "CAN termination of the local binding."),
    OPT("--pullup=<1k|off>", "no", nullptr, nullptr, "LIN pull-up of the local binding."),
    OPT("--power=<on|off>", "no", nullptr, nullptr, "LIN 12 V output of the local binding."),
    OPT("--analyzer-model=<text>", "no", nullptr, nullptr, "Analyzer model expected on the bench."),
    OPT("--firmware=<version>", "no", nullptr, nullptr, "Analyzer firmware expected on the bench."),
    OPT("--validated-by=<text>", "no", nullptr, nullptr, "Who validated the bench."),
    OPT("--security-algorithm=<path>", "no", nullptr, nullptr, "Security algorithm library of the node."),
};

// opt_bench_show holds a single flag row. For flags, the default column holds the text "off"
// rather than nullptr, a convention used throughout these arrays.
const ZMCLI_CommandOption opt_bench_show[] = {
    OPT("--global", "no", "off", nullptr, "Show the user-wide bench instead of the project bench."),
};

// opt_bench_validate is used only by bench validate. Both of its rows are flags defaulting to
// "off".
const ZMCLI_CommandOption opt_bench_validate[] = {
    OPT("--global", "no", "off", nullptr, "Validate the user-wide bench instead of the project bench."),
    OPT("--hardware", "no", "off", nullptr, "Also check that the bound analyzers are present."),
};

// opt_bench_import has three rows with required "yes". The --source-format syntax carries its only
// accepted value, edgex-modbus, in place of a placeholder. The link between --replace and --apply
// lives only in the description, because no exclusive or constraint field is set on either row.
const ZMCLI_CommandOption opt_bench_import[] = {
    OPT("--file=<path>", "yes", nullptr, nullptr, "Source device definition."),
    OPT("--source-format=edgex-modbus", "yes", nullptr, nullptr, "Format of the source file."),
    OPT("--device=<name>", "yes", nullptr, nullptr, "Device of the source file to import."),
    OPT("--apply", "no", "off", nullptr, "Write the proposal instead of only printing it."),
    OPT("--replace", "no", "off", nullptr, "With --apply, replace conflicting names."),
    OPT("--global", "no", "off", nullptr, "Import into the user-wide bench."),
};

// opt_update is the array for the update row. Only --check carries an exclusive entry, and it
// names version, the --version row below. The usage string lists --package as a third alternative,
// but its row has no exclusive field.
const ZMCLI_CommandOption opt_update[] = {
    OPTX("--check", "no", "off", nullptr, "Only report whether an update is available.", nullptr, nullptr, "version"),
    OPT("--version=<X.Y.Z>", "no", "latest", nullptr, "Install this release."),
    OPT("--package=<path>", "no", nullptr, nullptr, "Install from this local package."),
};

// opt_device_reset's first row joins a positional form and --device in one syntax string. Its
// required column, "unless --channel", ties it to the next row. The --timeout default of 45000 ms
// lies inside its 1000..60000 constraint, so leaving the option out needs no range check.
const ZMCLI_CommandOption opt_device_reset[] = {
    OPT("<device>, --device=<SN|UID>", "unless --channel", nullptr, nullptr, "Device to reset: serial or UID, optionally /port."),
    OPT("--channel=<spec>", "no", nullptr, nullptr, "Channel whose device is reset."),
    OPTX("--timeout=<milliseconds>", "no", "45000", "ms", "Time allowed for the device to come back.", nullptr, "1000..60000", nullptr),
};

// opt_device_update's --check names force as exclusive, pairing it with the --force row. Its
// --timeout row is plain OPT with no default and no constraint, unlike the timeout of
// opt_device_reset.
const ZMCLI_CommandOption opt_device_update[] = {
    OPT("<device>, --device=<SN|UID>", "unless --channel", nullptr, nullptr, "Device to update: serial or UID, optionally /port."),
    OPT("--channel=<spec>", "no", nullptr, nullptr, "Channel whose device is updated."),
    OPTX("--check", "no", "off", nullptr, "Only compare the installed firmware with the release.", nullptr, nullptr, "force"),
    OPT("--force", "no", "off", nullptr, "Install even when the firmware is up to date."),
    OPT("--file=<uf2>", "no", "release image", nullptr, "Local firmware image."),
    OPT("--timeout=<milliseconds>", "no", nullptr, "ms", "Time allowed for the device to come back."),
};

// opt_channel is the single required --channel row. It is used by channel close, channel status,
// channel recover, txtask list and route list. Route list therefore takes --channel even though
// route add and route remove name their channel with --src.
const ZMCLI_CommandOption opt_channel[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "Stable SN/port is recommended; UID/port and legacy enumeration index are supported."),
};

// opt_optional_channel is the same option made optional, with default "all". It is shared by
// channel info, logging status and replay status.
const ZMCLI_CommandOption opt_optional_channel[] = {
    OPT("--channel=<spec>", "no", "all", nullptr, "Filter to one channel; stable SN/port is recommended."),
};

// opt_channel_list accepts a comma-separated channel list and is used only by channel
// reset-defaults. Its default "all open" matches that row's note that every open channel is reset
// without --channel.
const ZMCLI_CommandOption opt_channel_list[] = {
    OPT("--channel=<spec[,spec...]>", "no", "all open", nullptr, "Channels to act on."),
};

// In opt_channel_open, the required column carries the bus the option applies to ("CAN only", "LIN
// only") rather than yes or no. A reader that treats anything other than "yes" as optional still
// gets a usable answer. The defaults 500, 2000, 120 and 19200 are written out again in
// opt_daemon_start, with no shared macro. The two arrays therefore have to be edited together.
const ZMCLI_CommandOption opt_channel_open[] = {
    OPT("--channel=<spec[,spec...]>", "yes", nullptr, nullptr, "Channels to open in the daemon."),
    OPT("--mode=<mode>", "no", "CAN normal; LIN listen-only", nullptr, "CAN: normal, listen-only, loopback, internal-loopback, external-loopback. LIN: master, slave, listen-only, or off; a LIN port opens as LIN when --mode is master, slave or off, or another LIN option (--bitrate, --pullup, ...) is given."),
    OPT("--bitrate=<bps>", "LIN only", "19200", "bps", "LIN bit rate."),
    OPT("--nbitrate=<rate>", "CAN only", "500", "kbps", "CAN nominal bit rate."),
    OPT("--dbitrate=<rate>", "CAN only", "2000", "kbps", "CAN FD data bit rate."),
    OPT("--termination=<120|off>", "CAN only", "120", nullptr, "CAN termination."),
    OPT("--pullup=<1k|off>", "LIN only", "mode default", nullptr, "LIN pull-up selection."),
    OPT("--power=<on|off>", "LIN only", "mode default", nullptr, "This channel's LIN 12 V output."),
    OPT("--lin-version=<1.3|2.0|2.1|2.2>", "LIN only", "2.2", nullptr, "LIN protocol version."),
    OPT("--checksum=<auto|classic|enhanced>", "LIN only", "auto", nullptr, "LIN checksum model."),
};

// opt_channel_claim's --timeout default of 300000 ms sits inside its 1000..86400000 constraint,
// the widest millisecond range declared in this file.
const ZMCLI_CommandOption opt_channel_claim[] = {
    OPT("--channel=<spec[,spec...]>", "yes", nullptr, nullptr, "Daemon channels to claim for local control."),
    OPTX("--timeout=<milliseconds>", "no", "300000", "ms", "How long the claim lasts.", nullptr, "1000..86400000", nullptr),
};

// opt_channel_release has one row and is used only by channel release. Unlike claim, it takes no
// timeout.
const ZMCLI_CommandOption opt_channel_release[] = {
    OPT("--channel=<spec[,spec...]>", "yes", nullptr, nullptr, "Daemon channels to release."),
};

// opt_channel_power is shared by the channel power group row and its four sub-actions. A single
// array therefore serves status, on, off and cycle. "cycle only" in the required column, rather
// than separate arrays, tells which action uses --off-duration. Its default of 1000 ms lies inside
// 1..60000.
const ZMCLI_CommandOption opt_channel_power[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "LIN channel open in the daemon."),
    OPTX("--off-duration=<milliseconds>", "cycle only", "1000", "ms", "How long the output stays off during a power cycle.", nullptr, "1..60000", nullptr),
};

// opt_can_config serves the group row and both get and set. Every row except --channel is marked
// "set only" and has a nullptr default, so set changes only what is given. The row's note says
// steps already applied stay applied when a later one fails.
const ZMCLI_CommandOption opt_can_config[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "CAN channel open in the daemon."),
    OPT("--mode=<mode>", "set only", nullptr, nullptr, "normal, listen-only, loopback, internal-loopback, or external-loopback."),
    OPT("--nbitrate=<rate>", "set only", nullptr, "kbps", "CAN nominal bit rate."),
    OPT("--dbitrate=<rate>", "set only", nullptr, "kbps", "CAN FD data bit rate."),
    OPT("--termination=<120|off>", "set only", nullptr, nullptr, "CAN termination."),
};

// opt_lin_config uses the same shape as opt_can_config for the LIN get and set rows. The accepted
// bit rate range, "auto or 1000..20000", is kept in the description, because the row is OPT with
// no constraints field.
const ZMCLI_CommandOption opt_lin_config[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "LIN channel open in the daemon."),
    OPT("--mode=<master|slave>", "set only", nullptr, nullptr, "LIN role."),
    OPT("--bitrate=<bps>", "set only", nullptr, "bps", "LIN bit rate, auto or 1000..20000."),
    OPT("--pullup=<1k|off>", "set only", nullptr, nullptr, "LIN pull-up selection."),
    OPT("--power=<on|off>", "set only", nullptr, nullptr, "This channel's LIN 12 V output."),
    OPT("--lin-version=<1.3|2.0|2.1|2.2>", "set only", nullptr, nullptr, "LIN protocol version."),
    OPT("--checksum=<auto|classic|enhanced>", "set only", nullptr, nullptr, "LIN checksum model."),
};

// opt_lin_response serves the group row and five actions. The required column lists the actions
// each row belongs to, for example "get, set, remove" for --id. The --rounds default of 65535
// equals the top of its 1..65535 constraint.
const ZMCLI_CommandOption opt_lin_response[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "LIN channel open in the daemon in slave mode."),
    OPT("--id=<LIN-ID>", "get, set, remove", nullptr, nullptr, "LIN frame identifier 0x00..0x3F."),
    OPT("--data=<hex-bytes>", "set only", nullptr, nullptr, "Response payload, at most 8 bytes."),
    OPT("--checksum=<auto|classic|enhanced>", "set only", "auto", nullptr, "LIN checksum model."),
    OPTX("--rounds=<N>", "set only", "65535", nullptr, "Number of times the response is sent.", nullptr, "1..65535", nullptr),
};

// opt_lin_schedule is shared by the group row and seven actions. --delay has a 1..65535 constraint
// but no default, so add needs it even though its required column says only "add only". The --dlc
// default is prose that depends on --data and --type.
const ZMCLI_CommandOption opt_lin_schedule[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "LIN channel open in the daemon in master mode."),
    OPT("--id=<LIN-ID>", "add only", nullptr, nullptr, "LIN frame identifier 0x00..0x3F."),
    OPT("--type=<master-write|master-read|sync-break>", "add only", "master-write", nullptr, "Schedule entry operation."),
    OPTX("--delay=<milliseconds>", "add only", nullptr, "ms", "Slot time of the entry.", nullptr, "1..65535", nullptr),
    OPT("--data=<hex-bytes>", "master-write only", nullptr, nullptr, "Payload of a master-write entry."),
    OPT("--dlc=<length>", "no", "data length; master-read 8", nullptr, "LIN data length 0..8."),
    OPT("--checksum=<auto|classic|enhanced>", "no", "auto", nullptr, "LIN checksum model."),
    OPT("--entry=<index>", "remove only", nullptr, nullptr, "Schedule entry to remove."),
};

// opt_autoset serves channel autoset only. Its numeric ranges appear in the syntax string
// (--confirmations=<3..255>) or the descriptions, not in constraints fields, since every row is
// plain OPT.
const ZMCLI_CommandOption opt_autoset[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "Analyzer channel to probe."),
    OPT("--mode=<passive|active>", "no", "passive", nullptr, "Passive listens without transmitting; active sends probe frames and requires TX acknowledgements."),
    OPT("--timeout=<milliseconds>", "no", "10000", "ms", "Overall soft deadline from 1 to 60000; a plausible candidate may finish verification."),
    OPT("--confirmations=<3..255>", "no", "3", nullptr, "Required RX messages in passive mode or TX acknowledgements in active mode."),
    OPT("--observation=<milliseconds>", "no", "ZMAPI default", "ms", "Passive observation time per candidate, from 1 to 65535."),
    OPT("--probe-timeout=<milliseconds>", "no", "50", "ms", "Active probe write/ACK timeout, from 1 to 65535."),
    OPT("--probe-id=<CAN-ID>", "no", "0x6A5", nullptr, "Active probe CAN identifier."),
    OPT("--probe-data=<hex-bytes>", "no", "eight zero bytes", nullptr, "Active probe payload, from 1 to 64 bytes."),
};

// opt_message_send has 16 rows that cover both CAN and LIN. The required column doubles as a bus
// and mode selector, for example "LIN master-write only" or "standalone LIN optional". Several
// defaults, such as the one for --timeout, give different values for standalone and daemon use in
// one string.
const ZMCLI_CommandOption opt_message_send[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "CAN or LIN channel; bus is inferred from capability."),
    OPT("--message=<id|DBC-name>, --id=<id>", "yes", nullptr, nullptr, "CAN ID/DBC name, or LIN frame ID 0x00..0x3F."),
    OPT("--data=<hex-bytes>", "LIN master-write only", "zero payload", nullptr, "Raw payload; LIN supports at most 8 bytes."),
    OPT("--type=<type>", "no", "CAN data; LIN master-write", nullptr, "CAN: data/remote. LIN: master-write/master-read/sync-break."),
    OPT("--signal=<name=value>", "CAN only", nullptr, nullptr, "Repeatable DBC signal assignment."),
    OPT("--database=<file>, --dbc=<file>", "CAN only", "loaded DBC", nullptr, "DBC used for signal encoding."),
    OPT("--dlc=<value>", "no", "automatic; LIN master-read 8", nullptr, "CAN DLC 0..15 or LIN data length 0..8; sync-break is always 0."),
    OPT("--flags=<ide+fdf+brs+rtr>", "CAN only", "none", nullptr, "CAN frame flags."),
    OPT("--checksum=<auto|classic|enhanced>", "LIN only", "auto", nullptr, "LIN checksum model."),
    OPT("--count=<N>", "no", "1", nullptr, "Number of frames to send."),
    OPT("--cycle=<milliseconds>", "no", "0", "ms", "Delay between repeated frames."),
    OPT("--timeout=<milliseconds>", "no", "standalone 0; daemon 100", "ms", "CAN write/ACK timeout, or LIN operation completion deadline for master-read/sync-break."),
    OPT("--bitrate=<rate>", "standalone only", "CAN 500/2000; LIN 19200", nullptr, "CAN nominal/data kbps pair or LIN bps."),
    OPT("--pullup=<1k|off>", "standalone LIN optional", "mode default", nullptr, "LIN pull-up selection."),
    OPT("--power=<on|off>", "standalone LIN optional", "mode default", nullptr, "This channel's LIN 12 V output."),
    OPT("--lin-version=<1.3|2.0|2.1|2.2>", "standalone LIN optional", "2.2", nullptr, "LIN protocol version."),
};

// opt_message_recv's --duration constraint, 0..86400, starts at 0, which matches its "standalone
// 0" default. The --channel row is the only one whose required text changes with the execution
// mode: "standalone yes; daemon no".
const ZMCLI_CommandOption opt_message_recv[] = {
    OPT("--channel=<spec[,spec...]>", "standalone yes; daemon no", "daemon: all open", nullptr, "CAN or LIN channels to capture; standalone capture cannot mix buses."),
    OPT("--count=<N>", "no", "0 (unlimited)", nullptr, "Stop after N matching messages."),
    OPTX("--duration=<seconds>", "no", "standalone 0; daemon safeguard 10", "s", "Capture duration.", nullptr, "0..86400", nullptr),
    OPT("--id=<CAN-ID>", "no", nullptr, nullptr, "Software receive filter value."),
    OPT("--mask=<mask>", "no", "0x7FF", nullptr, "Software receive filter mask."),
    OPT("--decode", "CAN only", "off", nullptr, "Decode matching frames through a DBC."),
    OPT("--database=<file>, --dbc=<file>", "CAN only", "loaded DBC", nullptr, "DBC used for decoding."),
    OPT("--bitrate=<rate>", "standalone only", "CAN 500/2000; LIN 19200", nullptr, "CAN nominal/data kbps pair or LIN bps."),
    OPT("--mode=<mode>", "standalone LIN only", "listen-only", nullptr, "LIN receive role: listen-only, master, slave, or internal-loopback."),
    OPT("--pullup=<1k|off>", "standalone LIN only", "mode default", nullptr, "LIN pull-up selection."),
    OPT("--power=<on|off>", "standalone LIN only", "mode default", nullptr, "This channel's LIN 12 V output."),
    OPT("--lin-version=<version>", "standalone LIN only", "2.2", nullptr, "LIN protocol version."),
    OPT("--checksum=<model>", "standalone LIN only", "auto", nullptr, "LIN checksum model."),
};

// opt_txtask_add has 15 rows. The five --inc- rows shape the generated field for the --type
// patterns, and --count repeats --rounds. Both defaults read "infinite", so neither needs to be
// given.
const ZMCLI_CommandOption opt_txtask_add[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "Channel owning the hardware TX task."),
    OPT("--message=<id>, --id=<id>", "yes", nullptr, nullptr, "CAN identifier or LIN response ID 0x00..0x3F."),
    OPT("--cycle=<milliseconds>", "CAN yes; LIN optional", "LIN 0", "ms", "CAN period. LIN slave responses are header-triggered and require 0."),
    OPT("--delay=<milliseconds>", "no", "0", "ms", "Initial offset within the cycle."),
    OPT("--rounds=<N>", "no", "infinite", nullptr, "Number of transmission rounds."),
    OPT("--data=<hex-bytes>", "no", "8 zero bytes", nullptr, "Payload."),
    OPT("--flags=<flags>", "CAN only", "none", nullptr, "CAN frame flags."),
    OPT("--checksum=<auto|classic|enhanced>", "LIN only", "auto", nullptr, "LIN response checksum model."),
    OPT("--type=<fixed|incdata|incid|random|randomid>", "CAN only", "fixed", nullptr, "Task pattern."),
    OPT("--inc-startbit=<bit>", "no", "0", nullptr, "Pattern field start bit."),
    OPT("--inc-nbits=<bits>", "no", "32", nullptr, "Pattern field width."),
    OPT("--inc-step=<N>", "no", "1", nullptr, "Increment step."),
    OPT("--inc-min=<N>", "no", "0", nullptr, "Minimum generated value."),
    OPT("--inc-max=<N>", "no", "field maximum", nullptr, "Maximum generated value."),
    // The daemon form also takes the round count under this name.
    OPT("--count=<N>", "no", "infinite", nullptr, "Same as --rounds."),
};

// opt_txtask_remove has two required rows and is used only by txtask remove. The slot index passed
// in --taskid is described as a task slot.
const ZMCLI_CommandOption opt_txtask_remove[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "Task channel."),
    OPT("--taskid=<index>", "yes", nullptr, nullptr, "Task slot to remove."),
};

// opt_route_add names its channels --src and --dst, not --channel. --message and --id share one
// syntax string, here as aliases of a single row.
const ZMCLI_CommandOption opt_route_add[] = {
    OPT("--src=<spec>", "yes", nullptr, nullptr, "Source channel."),
    OPT("--dst=<spec|port-mask>", "yes", nullptr, nullptr, "Same-device destination or broadcast mask."),
    OPT("--message=<CAN-ID>, --id=<CAN-ID>", "no", "all", nullptr, "CAN ID shorthand filter."),
    OPT("--type=<unicast|broadcast>", "no", "unicast", nullptr, "Hardware route type."),
    OPT("--flags=<flags>", "no", "none", nullptr, "Exact frame flags match value."),
};

// opt_route_remove needs only --src. Every filter row defaults to "any", so a remove with only
// --src has no destination or identifier filter.
const ZMCLI_CommandOption opt_route_remove[] = {
    OPT("--src=<spec>", "yes", nullptr, nullptr, "Source channel whose route table is modified."),
    OPT("--dst=<spec|value>", "no", "any", nullptr, "Only remove routes to this destination."),
    OPT("--message=<CAN-ID>", "no", "any", nullptr, "Only remove routes for this CAN ID."),
    // The daemon form also accepts the identifier as --id.
    OPT("--id=<CAN-ID>", "no", "any", nullptr, "Same as --message."),
};

// ISOTP_LINK_OPTIONS expands to five option rows separated by commas, with no comma after the
// last. Each array that uses it supplies the comma before its own rows. Every line but the last
// ends in a backslash. A new row added at the end needs a comma on the line before it and no
// backslash on itself.
#define ISOTP_LINK_OPTIONS                                                                                      \
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "CAN channel carrying the ISO-TP link."),                  \
    OPT("--reqid=<CAN-ID>, --req-id=<CAN-ID>", "yes", nullptr, nullptr, "Identifier of the request frames."),    \
    OPT("--respid=<CAN-ID>, --resp-id=<CAN-ID>", "yes", nullptr, nullptr, "Identifier of the response frames."), \
    OPT("--flags=<fdf>", "no", "classic", nullptr, "fdf sends CAN FD frames with bit-rate switch."),             \
    OPT("--padding=<byte>", "no", "off", nullptr, "Pad every frame to 8 bytes with this value.")

// opt_isotp_send holds the five link rows first, then --data and --timeout, seven rows in all. The
// 4096-byte payload limit is stated in the description only.
const ZMCLI_CommandOption opt_isotp_send[] = {
    ISOTP_LINK_OPTIONS,
    OPT("--data=<hex-bytes>", "yes", nullptr, nullptr, "Payload, at most 4096 bytes."),
    OPT("--timeout=<milliseconds>", "no", "5000", "ms", "Per-frame timeout."),
};

// opt_isotp_recv is the link rows plus a timeout, six rows. Its timeout waits for the whole
// message, while in send it is per frame.
const ZMCLI_CommandOption opt_isotp_recv[] = {
    ISOTP_LINK_OPTIONS,
    OPT("--timeout=<milliseconds>", "no", "5000", "ms", "Time to wait for the message."),
};

// opt_isotp_ecu_sim adds a required rules file, a --count whose default "0 (unlimited)" means no
// limit, and a 1000 ms link timeout. That makes eight rows after the macro expands.
const ZMCLI_CommandOption opt_isotp_ecu_sim[] = {
    ISOTP_LINK_OPTIONS,
    OPT("--responses=<file>", "yes", nullptr, nullptr, "Request/response rules of the simulated ECU."),
    OPT("--count=<N>", "no", "0 (unlimited)", nullptr, "Stop after N exchanges."),
    OPT("--timeout=<milliseconds>", "no", "1000", "ms", "Link timeout."),
};

// UDS_ENDPOINT_OPTIONS expands to six rows. The first three are required "unless configured" with
// default "uds config", which refers to the endpoint stored by the uds config set row. Comma and
// backslash rules are as for ISOTP_LINK_OPTIONS. --flags=<fdf> and --fd are separate rows, and no
// exclusive field relates them.
#define UDS_ENDPOINT_OPTIONS                                                                                         \
    OPT("--channel=<spec>", "unless configured", "uds config", nullptr, "CAN channel of the diagnostic endpoint."),   \
    OPT("--request-id=<CAN-ID>", "unless configured", "uds config", nullptr, "Tester request identifier."),           \
    OPT("--response-id=<CAN-ID>", "unless configured", "uds config", nullptr, "ECU response identifier."),            \
    OPT("--flags=<fdf>", "no", "classic", nullptr, "fdf uses CAN FD frames."),                                        \
    OPT("--fd", "no", "off", nullptr, "Use CAN FD frames."),                                                          \
    OPT("--padding=<byte>", "no", "off", nullptr, "Frame padding byte.")

// opt_uds_discover does not use UDS_ENDPOINT_OPTIONS, because discovery has no configured endpoint
// yet. --allow-functional is a flag whose required column is "yes", so the table treats it as
// mandatory although its default is "off". The --tres row stays in the array, and its description
// says it is refused before sending.
const ZMCLI_CommandOption opt_uds_discover[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "CAN channel to probe."),
    OPT("--allow-functional", "yes", "off", nullptr, "Authorises functional requests to 0x7DF."),
    OPT("--data=<hex-bytes>", "no", "3E 00", nullptr, "Probe request, 1 to 7 UDS bytes."),
    OPTX("--probes=<count>", "no", "3", nullptr, "Probes sent.", nullptr, "2..10", nullptr),
    OPTX("--timeout=<milliseconds>", "no", "1500", "ms", "Wait per probe.", nullptr, "100..5000", nullptr),
    OPT("--nbitrate=<rate>", "no", "500", "kbps", "CAN nominal bit rate."),
    OPT("--dbitrate=<rate>", "no", "2000", "kbps", "CAN FD data bit rate."),
    OPT("--termination=<120|off>", "no", "120", nullptr, "CAN termination."),
    OPT("--dry-run", "no", "off", nullptr, "Show the plan without transmitting."),
    OPT("--tres=<value>", "no", nullptr, nullptr, "Removed: refused before anything is sent; use --termination."),
};

// opt_uds_config is exactly the six endpoint rows. The uds config group row, get and set all share
// it.
const ZMCLI_CommandOption opt_uds_config[] = {
    UDS_ENDPOINT_OPTIONS,
};

// In opt_uds_request, the positional row is required "unless --data" and --data is required
// "unless positional". Each row names the other, so one of the two has to be given.
const ZMCLI_CommandOption opt_uds_request[] = {
    UDS_ENDPOINT_OPTIONS,
    OPT("<service-or-hex> [params...]", "unless --data", nullptr, nullptr, "Service name or request bytes."),
    OPT("--data=<hex-bytes>", "unless positional", nullptr, nullptr, "Request bytes, at most 4096."),
    OPT("--timeout=<milliseconds>", "no", "5000", "ms", "Response timeout."),
    OPT("--suppress-positive-response", "no", "off", nullptr, "Set the suppress-positive-response bit."),
    OPT("--dry-run", "no", "off", nullptr, "Print the request without sending it."),
};

// opt_uds_file is shared by uds load and uds save. The same required --file row is an input path
// for one and an output path for the other.
const ZMCLI_CommandOption opt_uds_file[] = {
    OPT("--file=<path>", "yes", nullptr, nullptr, "UDS service database file."),
};

// opt_uds_unlock adds two required rows to the endpoint: --level, limited to 0x01..0x7D in the
// description, and --algo, which names a seed/key library. The uds unlock row's note describes how
// a failing library is handled.
const ZMCLI_CommandOption opt_uds_unlock[] = {
    UDS_ENDPOINT_OPTIONS,
    OPT("--level=<level>", "yes", nullptr, nullptr, "SecurityAccess request-seed level, 0x01..0x7D."),
    OPT("--algo=<library>", "yes", nullptr, nullptr, "Seed/key library (.so) exporting GenerateKeyEx or GenerateKeyExOpt."),
    OPT("--timeout=<milliseconds>", "no", "5000", "ms", "Response timeout."),
};

// opt_uds_download's --addr and --size rows are marked "binary only". Their defaults, "0" and
// "image size", apply when --format resolves to bin. The --alf default is given as a hexadecimal
// text.
const ZMCLI_CommandOption opt_uds_download[] = {
    UDS_ENDPOINT_OPTIONS,
    OPT("--file=<image>", "yes", nullptr, nullptr, "Image to download."),
    OPT("--format=<auto|bin|hex|s19>", "no", "auto", nullptr, "Image format."),
    OPT("--addr=<address>", "binary only", "0", nullptr, "Start address of a binary image."),
    OPT("--size=<bytes>", "binary only", "image size", "bytes", "Bytes of a binary image to send."),
    OPT("--alf=<byte>", "no", "0x44", nullptr, "Address-and-length format identifier."),
    OPT("--maxblock=<bytes>", "no", "ECU value", "bytes", "Override of the ECU's maximum block length."),
    OPT("--timeout=<milliseconds>", "no", "5000", "ms", "Response timeout."),
};

// opt_uds_present gives all three timing rows OPTX ranges, and each default lies inside its range:
// count 1 in 1..100000, interval 2000 in 1..60000, and timeout 1000 in 1..60000.
const ZMCLI_CommandOption opt_uds_present[] = {
    UDS_ENDPOINT_OPTIONS,
    OPTX("--count=<N>", "no", "1", nullptr, "Requests sent by send.", nullptr, "1..100000", nullptr),
    OPTX("--interval=<milliseconds>", "no", "2000", "ms", "Time between requests.", nullptr, "1..60000", nullptr),
    OPTX("--timeout=<milliseconds>", "no", "1000", "ms", "Response timeout.", nullptr, "1..60000", nullptr),
    OPT("--suppress-positive-response", "no", "off", nullptr, "Send 3E 80."),
    OPT("--dry-run", "no", "off", nullptr, "Print the request without sending it."),
};

// opt_uds_dtc is shared by the group row and seven actions. The required column names the actions
// that need each row: --dtc and --record for "snapshot and extended", and --group, defaulting to
// 0xFFFFFF, for "clear only".
const ZMCLI_CommandOption opt_uds_dtc[] = {
    UDS_ENDPOINT_OPTIONS,
    OPT("--mask=<byte>", "active and count only", "0xFF", nullptr, "DTC status mask."),
    OPT("--dtc=<hex>", "snapshot and extended", nullptr, nullptr, "24-bit DTC number."),
    OPT("--record=<byte>", "snapshot and extended", nullptr, nullptr, "Record number."),
    OPT("--group=<hex>", "clear only", "0xFFFFFF", nullptr, "DTC group to clear."),
    OPT("--timeout=<milliseconds>", "no", "5000", "ms", "Response timeout."),
    OPT("--suppress-positive-response", "no", "off", nullptr, "Set the suppress-positive-response bit."),
    OPT("--dry-run", "no", "off", nullptr, "Print the request without sending it."),
};

// opt_xcp_config marks the endpoint rows "set only". --timeout keeps a 1..60000 constraint with
// default 1000, which holds for both get and set.
const ZMCLI_CommandOption opt_xcp_config[] = {
    OPT("--channel=<spec>", "set only", nullptr, nullptr, "CAN channel open in the daemon."),
    OPT("--master-id=<CAN-ID>", "set only", nullptr, nullptr, "Identifier of master-to-slave frames."),
    OPT("--slave-id=<CAN-ID>", "set only", nullptr, nullptr, "Identifier of slave-to-master frames."),
    OPTX("--timeout=<milliseconds>", "no", "1000", "ms", "Command timeout.", nullptr, "1..60000", nullptr),
    OPT("--flags=<classic|fdf|fdf,brs>", "no", "classic", nullptr, "Frame format."),
    OPT("--database=<name|file>", "no", nullptr, nullptr, "A2L database of the endpoint."),
};

// opt_xcp_session holds one optional --channel row. It is shared by xcp connect, status and
// disconnect, and its default is the endpoint stored by xcp config set.
const ZMCLI_CommandOption opt_xcp_session[] = {
    OPT("--channel=<spec>", "no", "configured endpoint", nullptr, "Daemon channel of the XCP endpoint."),
};

// opt_xcp_unlock requires --resource, from four listed names, and --algo, a library named by its
// exported function in the description.
const ZMCLI_CommandOption opt_xcp_unlock[] = {
    OPT("--channel=<spec>", "no", "configured endpoint", nullptr, "Daemon channel of the XCP endpoint."),
    OPT("--resource=<cal-pag|daq|stim|pgm>", "yes", nullptr, nullptr, "Resource to unlock."),
    OPT("--algo=<library>", "yes", nullptr, nullptr, "Seed/key library (.so) exporting ZMCLI_XcpComputeKey."),
};

// opt_xcp_memory serves the group row and read, write and checksum. --address-extension is
// constrained to 0..255 with default 0. The --length and --data limits of 1..4096 bytes live in
// the descriptions.
const ZMCLI_CommandOption opt_xcp_memory[] = {
    OPT("--channel=<spec>", "no", "configured endpoint", nullptr, "Daemon channel of the XCP endpoint."),
    OPT("--address=<address>", "yes", nullptr, nullptr, "32-bit start address."),
    OPTX("--address-extension=<byte>", "no", "0", nullptr, "Address extension.", nullptr, "0..255", nullptr),
    OPT("--length=<bytes>", "read and checksum", nullptr, "bytes", "Bytes to read (1..4096) or to checksum."),
    OPT("--data=<hex-bytes>", "write only", nullptr, nullptr, "Bytes to write, 1..4096."),
    OPT("--dry-run", "write only", "off", nullptr, "Show the write without sending it."),
    OPT("--verify", "write only", "off", nullptr, "Read the range back after writing."),
};

// opt_xcp_symbol serves both the xcp measurement and xcp characteristic groups. The symbol row
// joins a positional name and --name in one syntax string. --value is required only for
// "characteristic write".
const ZMCLI_CommandOption opt_xcp_symbol[] = {
    OPT("<name>, --name=<symbol>", "yes", nullptr, nullptr, "A2L symbol, as a word or with --name."),
    OPT("--channel=<spec>", "no", "configured endpoint", nullptr, "Daemon channel of the XCP endpoint."),
    OPT("--database=<name|file>", "no", "endpoint database", nullptr, "A2L database."),
    OPT("--module=<name>", "no", nullptr, nullptr, "A2L module that holds the symbol."),
    OPT("--value=<number>", "characteristic write", nullptr, nullptr, "Physical value to write."),
};

// opt_xcp_daq is the only array that sets both type "integer" and a constraint on the same rows,
// --event-channel (0..65535) and --prescaler (1..255). The measurement list is positional and
// capped at 32 in its description.
const ZMCLI_CommandOption opt_xcp_daq[] = {
    OPT("<measurement...>", "create only", nullptr, nullptr, "A2L measurements of the DAQ list, at most 32."),
    OPT("--channel=<spec>", "no", "configured endpoint", nullptr, "Daemon channel of the XCP endpoint."),
    OPTX("--event-channel=<number>", "create only", nullptr, nullptr, "Event channel that triggers the DAQ list.", "integer", "0..65535", nullptr),
    OPTX("--prescaler=<number>", "no", "1", nullptr, "Event prescaler.", "integer", "1..255", nullptr),
    OPTX("--count=<N>", "receive only", "1", nullptr, "Samples to receive.", nullptr, "1..1000", nullptr),
    OPTX("--timeout=<milliseconds>", "receive only", "1000", "ms", "Wait per sample.", nullptr, "1..60000", nullptr),
    OPT("--database=<name|file>", "no", "endpoint database", nullptr, "A2L database."),
    OPT("--module=<name>", "no", nullptr, nullptr, "A2L module that holds the measurements."),
};

// MODBUS_ENDPOINT_OPTIONS expands to eleven rows. --channel names transport as exclusive, so a
// bench network and explicit framing are alternatives. --unit-id has type "integer" but no
// constraints, because its range depends on the transport: 1..247 serial, 0..255 TCP. --tcp-port
// defaults to 502 inside 1..65535, and --timeout to 1000 inside 1..600000.
#define MODBUS_ENDPOINT_OPTIONS                                                                                     \
    OPTX("--channel=<network>", "unless endpoint options", nullptr, nullptr, "Bench network naming a Modbus endpoint.", nullptr, nullptr, "transport"), \
    OPT("--transport=<rtu|ascii|tcp>", "unless --channel", nullptr, nullptr, "Modbus framing."),                   \
    OPTX("--unit-id=<id>", "unless --channel", nullptr, nullptr, "Unit identifier: RTU/ASCII 1..247, TCP 0..255.", "integer", nullptr, nullptr), \
    OPTX("--timeout=<milliseconds>", "no", "1000", "ms", "Response timeout.", nullptr, "1..600000", nullptr),     \
    OPT("--host=<host>", "TCP only", nullptr, nullptr, "Modbus TCP server."),                                      \
    OPTX("--tcp-port=<port>", "TCP only", "502", nullptr, "Modbus TCP port.", nullptr, "1..65535", nullptr),        \
    OPT("--port=<device>", "serial only", nullptr, nullptr, "Serial device, e.g. /dev/ttyUSB0."),                  \
    OPTX("--baud=<rate>", "serial only", nullptr, "bps", "Serial bit rate.", nullptr, "1..4000000", nullptr),       \
    OPT("--data-bits=<7|8>", "serial only", nullptr, nullptr, "Serial data bits; RTU requires 8."),                \
    OPT("--parity=<none|even|odd>", "serial only", nullptr, nullptr, "Serial parity."),                            \
    OPT("--stop-bits=<1|2>", "serial only", nullptr, nullptr, "Serial stop bits.")

// opt_modbus_endpoint is the endpoint rows alone and is used by modbus status only.
const ZMCLI_CommandOption opt_modbus_endpoint[] = {
    MODBUS_ENDPOINT_OPTIONS,
};

const ZMCLI_CommandOption opt_modbus_read[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPT("--table=<coils|discrete-inputs|holding-registers|input-registers>", "yes", nullptr, nullptr, "Data table."),
    OPTX("--address=<address>", "yes", nullptr, nullptr, "First address 0..65535.", "integer", "0..65535", nullptr),
    OPTX("--count=<count>", "yes", nullptr, nullptr, "Items to read: 1..2000 bits or 1..125 registers.", nullptr, nullptr, nullptr),
};

// opt_modbus_write restricts --table to the two writable tables in its syntax string. The row for
// --values describes both coil words and register numbers, since one row serves both tables.
const ZMCLI_CommandOption opt_modbus_write[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPT("--table=<coils|holding-registers>", "yes", nullptr, nullptr, "Data table."),
    OPTX("--address=<address>", "yes", nullptr, nullptr, "First address 0..65535.", "integer", "0..65535", nullptr),
    OPT("--values=<v1,v2,...>", "yes", nullptr, nullptr, "Coil values (1/true/on, 0/false/off) or registers 0..65535."),
};

// opt_modbus_file_record is shared by the group row and read and write. Read's --count is
// constrained to 1..124. Write's --values limit of 122 registers appears only in the description.
const ZMCLI_CommandOption opt_modbus_file_record[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPTX("--file-number=<number>", "yes", nullptr, nullptr, "File number.", "integer", "1..65535", nullptr),
    OPTX("--record-number=<number>", "yes", nullptr, nullptr, "First record.", "integer", "0..9999", nullptr),
    OPTX("--count=<count>", "read only", nullptr, nullptr, "Registers to read.", nullptr, "1..124", nullptr),
    OPT("--values=<r1,r2,...>", "write only", nullptr, nullptr, "Registers to write, at most 122."),
};

// opt_modbus_fifo adds one required --address, constrained to 0..65535, to the endpoint rows. It
// is shared by the fifo group row and fifo read.
const ZMCLI_CommandOption opt_modbus_fifo[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPTX("--address=<address>", "yes", nullptr, nullptr, "FIFO pointer address.", "integer", "0..65535", nullptr),
};

// opt_modbus_resource serves list, show, read and write. --database is needed "unless bench
// network has one", which ties it to --channel in the endpoint rows.
const ZMCLI_CommandOption opt_modbus_resource[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPT("--database=<name|file>", "unless bench network has one", nullptr, nullptr, "EdgeX device profile."),
    OPT("--resource=<name>", "show, read, write", nullptr, nullptr, "Device resource."),
    OPT("--value=<value>", "write only", nullptr, nullptr, "Value to write."),
};

// opt_modbus_command mirrors opt_modbus_resource with --command in place of --resource. Its
// --value also accepts one Resource=value pair per operation for multi-resource commands.
const ZMCLI_CommandOption opt_modbus_command[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPT("--database=<name|file>", "unless bench network has one", nullptr, nullptr, "EdgeX device profile."),
    OPT("--command=<name>", "show, read, write", nullptr, nullptr, "Device command."),
    OPT("--value=<value|Resource=value,...>", "write only", nullptr, nullptr, "Value or one Resource=value per operation."),
};

// opt_modbus_poll's --resource names command as exclusive, and both rows are "start: one of", so a
// start names exactly one of them. --interval is constrained to 10..86400000 ms. The --stale-after
// default is derived from the interval: 1000 ms gives 2000 ms.
const ZMCLI_CommandOption opt_modbus_poll[] = {
    MODBUS_ENDPOINT_OPTIONS,
    OPT("--job=<name>", "start and stop", nullptr, nullptr, "Poll job name: 1..63 letters, digits, '-', '.', '_'."),
    OPTX("--interval=<milliseconds>", "start only", nullptr, "ms", "Poll period.", nullptr, "10..86400000", nullptr),
    OPT("--stale-after=<milliseconds>", "no", "twice the interval", "ms", "Age after which a value is stale."),
    OPT("--on-change", "no", "off", nullptr, "Store a sample only when the value changes."),
    OPTX("--resource=<name>", "start: one of", nullptr, nullptr, "Device resource to poll.", nullptr, nullptr, "command"),
    OPT("--command=<name>", "start: one of", nullptr, nullptr, "Device command to poll."),
    OPT("--database=<name|file>", "unless bench network has one", nullptr, nullptr, "EdgeX device profile."),
};

// opt_modbus_value does not include the endpoint rows, because values come from a poll job held by
// the daemon. --count is constrained to 1..256 with default 100.
const ZMCLI_CommandOption opt_modbus_value[] = {
    OPT("--job=<name>", "yes", nullptr, nullptr, "Poll job name."),
    OPTX("--count=<N>", "no", "100", nullptr, "Samples returned.", nullptr, "1..256", nullptr),
    OPT("--after=<sequence>", "history only", "0", nullptr, "Return samples after this sequence."),
};

// opt_database_load's --name description is three adjacent string literals, which the compiler
// joins into one. The naming rule can therefore be kept on its own line. --type defaults to "from
// extension", taken from the file name.
const ZMCLI_CommandOption opt_database_load[] = {
    OPT("--file=<path>", "yes", nullptr, nullptr, "Database file to register."),
    OPT("--type=<dbc|ldf|a2l|modbus-edgex>", "no", "from extension", nullptr, "Database type."),
    OPT("--name=<name>", "no", "file name", nullptr, "Resource name; "
        "a name is 1-127 letters, digits, '_', '-' or '.', does not start with '.' or '-', is not 'all', and does not end in a database file extension (.dbc, .ldf, .a2l, .json, .yaml, .yml)" "."),
};

// opt_typed_load is opt_database_load without --type, for dbc load, ldf load and a2l load, where
// the command fixes the type. Its name rule is a second literal copy, so a change to the rule has
// to be made in both arrays.
const ZMCLI_CommandOption opt_typed_load[] = {
    OPT("--file=<path>", "yes", nullptr, nullptr, "Database file to register."),
    OPT("--name=<name>", "no", "file name", nullptr, "Resource name; "
        "a name is 1-127 letters, digits, '_', '-' or '.', does not start with '.' or '-', is not 'all', and does not end in a database file extension (.dbc, .ldf, .a2l, .json, .yaml, .yml)" "."),
};

// opt_database_unload's name row names all as exclusive and is required "unless --all". The two
// rows are alternatives, and one of them has to be present.
const ZMCLI_CommandOption opt_database_unload[] = {
    OPTX("<name>, --name=<name>", "unless --all", nullptr, nullptr, "Resource to unload.", nullptr, nullptr, "all"),
    OPT("--all", "no", "off", nullptr, "Unload every resource."),
};

// opt_database_list filters by type, defaulting to "all". Its list of types matches the --type
// rows of opt_database_load and opt_database_select.
const ZMCLI_CommandOption opt_database_list[] = {
    OPT("--type=<dbc|ldf|a2l|modbus-edgex>", "no", "all", nullptr, "Only list resources of this type."),
};

// opt_database_select serves database info and database validate. A positional name or --name
// picks a registered resource, while --file inspects a path without registering it, which is why
// the name row reads "unless --file".
const ZMCLI_CommandOption opt_database_select[] = {
    OPT("<name>, --name=<name>", "unless --file", nullptr, nullptr, "Registered resource, as a word or with --name."),
    OPT("--file=<path>", "no", nullptr, nullptr, "Inspect this file without registering it."),
    OPT("--type=<dbc|ldf|a2l|modbus-edgex>", "no", nullptr, nullptr, "Database type."),
};

// opt_dbc_decode's --database row also accepts --dbc as an alias. Its default, "sole loaded DBC",
// applies only when exactly one DBC is registered. The 64-byte payload limit is stated only in the
// description.
const ZMCLI_CommandOption opt_dbc_decode[] = {
    OPT("--database=<name|file>, --dbc=<file>", "no", "sole loaded DBC", nullptr, "DBC resource or file."),
    OPT("--message=<id|name>", "yes", nullptr, nullptr, "Message by identifier or name."),
    OPT("--data=<hex-bytes>", "yes", nullptr, nullptr, "Payload to decode, at most 64 bytes."),
};

// opt_dbc_encode takes signal values either as repeated --signal rows or as positional name=value
// words. The dbc encode row's argument text describes the positional form.
const ZMCLI_CommandOption opt_dbc_encode[] = {
    OPT("--database=<name|file>, --dbc=<file>", "no", "sole loaded DBC", nullptr, "DBC resource or file."),
    OPT("--message=<id|name>", "yes", nullptr, nullptr, "Message by identifier or name."),
    OPT("--signal=<name=value>", "no", nullptr, nullptr, "Repeatable signal assignment; name=value words work too."),
};

// opt_dbc_message is shared by the dbc message group row and list and show. --message is "show
// only", while --filter narrows list by a substring of the message name.
const ZMCLI_CommandOption opt_dbc_message[] = {
    OPT("--database=<name|file>, --dbc=<file>", "no", "sole loaded DBC", nullptr, "DBC resource or file."),
    OPT("--message=<id|name>", "show only", nullptr, nullptr, "Message by identifier or name."),
    OPT("--filter=<text>", "no", nullptr, nullptr, "List messages whose name contains this text."),
};

// opt_dbc_signal requires --message for both list and show, since signals are looked up within one
// message. --signal is needed only by show.
const ZMCLI_CommandOption opt_dbc_signal[] = {
    OPT("--database=<name|file>, --dbc=<file>", "no", "sole loaded DBC", nullptr, "DBC resource or file."),
    OPT("--message=<id|name>", "yes", nullptr, nullptr, "Message by identifier or name."),
    OPT("--signal=<name>", "show only", nullptr, nullptr, "Signal name."),
};

// opt_ldf_select has a single database row, aliased --ldf, and is used by ldf info.
const ZMCLI_CommandOption opt_ldf_select[] = {
    OPT("--database=<name|file>, --ldf=<file>", "no", "sole loaded LDF", nullptr, "LDF resource or file."),
};

// opt_ldf_node is shared by the node group row and list and show. --node is "show only", and its
// description accepts a positional name too.
const ZMCLI_CommandOption opt_ldf_node[] = {
    OPT("--database=<name|file>, --ldf=<file>", "no", "sole loaded LDF", nullptr, "LDF resource or file."),
    OPT("--node=<name>", "show only", nullptr, nullptr, "Node name; a positional name works too."),
};

// opt_ldf_frame adds a --type filter marked "list only" beside the "show only" --frame row, so one
// array covers both actions.
const ZMCLI_CommandOption opt_ldf_frame[] = {
    OPT("--database=<name|file>, --ldf=<file>", "no", "sole loaded LDF", nullptr, "LDF resource or file."),
    OPT("--frame=<name>", "show only", nullptr, nullptr, "Frame name; a positional name works too."),
    OPT("--type=<unconditional|diagnostic|sporadic|event-triggered>", "list only", nullptr, nullptr, "Only list frames of this type."),
};

// opt_ldf_signal has the same shape as opt_ldf_node, with --signal as the show-only name.
const ZMCLI_CommandOption opt_ldf_signal[] = {
    OPT("--database=<name|file>, --ldf=<file>", "no", "sole loaded LDF", nullptr, "LDF resource or file."),
    OPT("--signal=<name>", "show only", nullptr, nullptr, "Signal name; a positional name works too."),
};

// opt_ldf_schedule serves four actions: list, show, activate and deactivate. --schedule is needed
// by show and activate, and --channel by activate and deactivate, because those two act on a
// daemon LIN master.
const ZMCLI_CommandOption opt_ldf_schedule[] = {
    OPT("--database=<name|file>, --ldf=<file>", "no", "sole loaded LDF", nullptr, "LDF resource or file."),
    OPT("--schedule=<name>", "show and activate", nullptr, nullptr, "Schedule name; a positional name works too."),
    OPT("--channel=<spec>", "activate and deactivate", nullptr, nullptr, "LIN master channel open in the daemon."),
};

// opt_a2l_select aliases --file inside the --database row, unlike the DBC and LDF arrays, which
// alias --dbc and --ldf. It is used by a2l info.
const ZMCLI_CommandOption opt_a2l_select[] = {
    OPT("--database=<name|file>, --file=<path>", "no", "sole loaded A2L", nullptr, "A2L resource or file."),
};

// opt_a2l_symbol is shared by both a2l groups, measurement and characteristic, and their list and
// show rows. --module narrows objects to one module.
const ZMCLI_CommandOption opt_a2l_symbol[] = {
    OPT("--database=<name|file>, --file=<path>", "no", "sole loaded A2L", nullptr, "A2L resource or file."),
    OPT("--module=<name>", "no", nullptr, nullptr, "Only objects of this module."),
};

// opt_logging_start requires --channel and --output. --format defaults to the extension of
// --output, and --duration's default differs between standalone and daemon use. --hardware moves
// recording to device storage.
const ZMCLI_CommandOption opt_logging_start[] = {
    OPT("--channel=<spec[,spec...]>", "yes", nullptr, nullptr, "CAN channels to record."),
    OPT("--output=<path>", "yes", nullptr, nullptr, "Log file to write; checked before recording starts."),
    OPT("--format=<asc|blf>", "no", "from an --output ending .asc or .blf", nullptr, "Log file format."),
    OPT("--duration=<seconds>", "no", "until Ctrl+C (daemon: until logging stop)", "s", "Recording time, whole seconds, 1 or more."),
    OPT("--bitrate=<rate>", "no", "500/2000", nullptr, "CAN nominal/data kbps pair."),
    OPT("--hardware", "no", "off", nullptr, "Record on the device storage instead of the host."),
};

// opt_logging_stop needs --channel only "with --hardware". Without that flag, nothing in this
// array is required.
const ZMCLI_CommandOption opt_logging_stop[] = {
    OPT("--channel=<spec>", "with --hardware", nullptr, nullptr, "Channel whose device recording stops."),
    OPT("--hardware", "no", "off", nullptr, "Stop on-device recording."),
};

// opt_replay_start requires --channel, capped at 16 in the description, and --file. --map-channel
// is repeatable and maps recorded channels 0..64 to opened specs, while --ignore-channel sends
// every frame to the first opened channel.
const ZMCLI_CommandOption opt_replay_start[] = {
    OPT("--channel=<spec[,spec...]>", "yes", nullptr, nullptr, "Destination channels, at most 16."),
    OPT("--file=<ASC|BLF-path>", "yes", nullptr, nullptr, "Replay input."),
    OPT("--speed=<factor>", "no", "1.0", nullptr, "Time scale of the recorded gaps."),
    OPT("--loop", "no", "off", nullptr, "Repeat the file until Ctrl+C."),
    OPT("--ignore-channel", "no", "off", nullptr, "Send every frame to the first opened channel."),
    OPT("--map-channel=<asc-channel:spec>", "no", nullptr, nullptr, "Repeatable: recorded channel N (0..64) goes to the channel opened from spec."),
    OPT("--map-strict", "no", "off", nullptr, "Frames of unmapped recorded channels are dropped and counted as errors."),
    OPT("--msg-delay=<milliseconds>", "no", "recorded timing", "ms", "Fixed delay before each frame."),
    OPT("--ignore-timestamp", "no", "off", nullptr, "Send back to back."),
    OPT("--cycle-delay=<milliseconds>", "no", "0", "ms", "Pause between loop passes."),
};

// opt_offline_logging is shared by the offline logging group row and start, stop and status.
// --output is "start only" and limited to 29 characters by its description. --channel is "yes" for
// all three actions, though the status usage shows it in brackets.
const ZMCLI_CommandOption opt_offline_logging[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "Channel whose device records."),
    OPT("--output=<path>", "start only", nullptr, nullptr, "Log file name on the device, at most 29 characters."),
    OPT("--format=<asc|blf>", "no", "from an --output ending .asc or .blf", nullptr, "Log file format."),
    OPT("--duration=<seconds>", "no", "until Ctrl+C", "s", "How long start holds the device, whole seconds, 1 or more."),
    OPT("--bitrate=<rate>", "no", "500/2000", nullptr, "CAN nominal/data kbps pair."),
};

// opt_offline_replay marks --channel "start and stop" and --file "start only", so status can run
// with no options.
const ZMCLI_CommandOption opt_offline_replay[] = {
    OPT("--channel=<spec>", "start and stop", nullptr, nullptr, "Channel whose device replays."),
    OPT("--file=<path>", "start only", nullptr, nullptr, "Stored file to replay."),
    OPT("--loop", "no", "off", nullptr, "Repeat the file."),
};

// opt_offline_config is shared by save, load and clear. --items defaults to "all" and takes a
// comma list.
const ZMCLI_CommandOption opt_offline_config[] = {
    OPT("--channel=<spec>", "yes", nullptr, nullptr, "Channel whose device stores the configuration."),
    OPT("--items=<all|item,...>", "no", "all", nullptr, "Configuration items."),
};

// opt_convert requires --input and --output. Formats default to the file extensions, so a file
// with another extension needs an explicit format. --compress applies to BLF output only.
const ZMCLI_CommandOption opt_convert[] = {
    OPT("--input=<file>", "yes", nullptr, nullptr, "ASC or BLF log to read."),
    OPT("--output=<file>", "yes", nullptr, nullptr, "Log to write; replaced only when the conversion succeeds."),
    OPT("--input-format=<asc|blf>", "no", "by extension", nullptr, "Input format."),
    OPT("--output-format=<asc|blf>", "no", "by extension", nullptr, "Output format; other extensions need it."),
    OPT("--compress", "no", "off", nullptr, "BLF output: zlib-compress the log containers."),
};

// In opt_checksum, --file is required "unless --self-test". --poly, --init and --xorout default to
// the chosen algorithm's values. --algo may name a built-in or a library.
const ZMCLI_CommandOption opt_checksum[] = {
    OPT("--file=<path>", "unless --self-test", nullptr, nullptr, "Image to check."),
    OPT("--format=<auto|bin|hex|s19>", "no", "auto", nullptr, "Image format."),
    OPT("--algo=<name|library>", "no", "crc32-ieee", nullptr, "Built-in algorithm or a library exporting ComputeChecksum."),
    OPT("--segment=<all|index>", "no", "all", nullptr, "Segment to check."),
    OPT("--poly=<number>", "no", "algorithm default", nullptr, "Polynomial."),
    OPT("--init=<number>", "no", "algorithm default", nullptr, "Initial value."),
    OPT("--xorout=<number>", "no", "algorithm default", nullptr, "Final XOR."),
    OPT("--self-test", "no", "off", nullptr, "Print the check values of the built-in algorithms."),
};

// opt_daemon_start is shared by daemon start and daemon restart. Its channel-opening rows repeat
// opt_channel_open's defaults and required texts without a shared macro.
const ZMCLI_CommandOption opt_daemon_start[] = {
    OPT("--channel=<spec[,spec...]>", "no", nullptr, nullptr, "Channels to open at start-up."),
    OPT("--mode=<mode>", "no", "CAN normal; LIN listen-only", nullptr, "Mode of the start-up channels: a CAN mode, or master, slave, listen-only or off for LIN."),
    OPT("--bitrate=<bps>", "LIN only", "19200", "bps", "LIN bit rate."),
    OPT("--nbitrate=<rate>", "CAN only", "500", "kbps", "CAN nominal bit rate."),
    OPT("--dbitrate=<rate>", "CAN only", "2000", "kbps", "CAN FD data bit rate."),
    OPT("--termination=<120|off>", "CAN only", "120", nullptr, "CAN termination."),
    OPT("--pullup=<1k|off>", "LIN only", "mode default", nullptr, "LIN pull-up selection."),
    OPT("--power=<on|off>", "LIN only", "mode default", nullptr, "LIN 12 V output."),
    OPT("--lin-version=<1.3|2.0|2.1|2.2>", "LIN only", "2.2", nullptr, "LIN protocol version."),
    OPT("--checksum=<auto|classic|enhanced>", "LIN only", "auto", nullptr, "LIN checksum model."),
};

// opt_gateway_start requires only --target. --channel defaults to "all open", and its description
// says it must name every open daemon channel. --bind's default is described in prose.
const ZMCLI_CommandOption opt_gateway_start[] = {
    OPT("--target=<IPv4>", "yes", nullptr, nullptr, "Remote host allowed to use the gateway."),
    OPT("--advertise=<IPv4>", "no", "detected", nullptr, "Local address announced to the target."),
    OPT("--name=<text>", "no", nullptr, nullptr, "Gateway name."),
    OPT("--channel=<spec[,spec...]>", "no", "all open", nullptr, "Channels to export; must name every open daemon channel."),
    OPT("--owned-daemon", "no", "off", nullptr, "Stop the daemon when the gateway stops."),
    OPT("--bind=<IPv4>", "no", "address that reaches the target", nullptr,
        "Local address the gateway's UDP ports listen on (never all interfaces)."),
};

const ZMCLI_CommandOption opt_socketcand_start[] = {
    OPT("--bind=<IPv4>", "no", "127.0.0.1", nullptr,
        "Address to listen on. On loopback only the daemon's user is served; another address needs --allow."),
    OPT("--port=<port>", "no", "29536", nullptr, "TCP port of the socketcand endpoint."),
    OPT("--channel=<spec[,spec...]>", "no", "every open CAN channel", nullptr, "Daemon channels to export."),
    OPT("--name=<name[,name...]>", "no", "bench name, else zm<SN>p<port>", nullptr,
        "Bus names the channels are exported under, in --channel order."),
    OPT("--allow=<IPv4[,IPv4...]>", "non-loopback bind", nullptr, nullptr, "Peer addresses served on a non-loopback bind."),
    OPT("--beacon", "no", "off", nullptr, "Announce the endpoint with the UDP discovery beacon (port 42000) on the bound interface."),
};

// opt_web_start's --token and --allow-insecure-http are required only for a "non-loopback listen".
// --history-capacity gives its 128..1000000 range and the meaning of 0 in the description only,
// since the row is plain OPT.
const ZMCLI_CommandOption opt_web_start[] = {
    OPT("--listen=<host:port>", "no", "127.0.0.1:8080", nullptr,
        "HTTP listen endpoint, an IPv4 literal (IPv6 is not supported). Without a token it is 127.0.0.1 and serves "
        "only the daemon's user."),
    OPT("--web-root=<directory>", "no", "installed dashboard", nullptr,
        "Static files to serve: an existing directory (a relative path is taken from the current directory)."),
    OPT("--token=<token>", "non-loopback listen", nullptr, nullptr,
        "Bearer token required from clients (at most 159 HTTP token characters, however it is given)."),
    OPT("--token-file=<path>", "no", nullptr, nullptr,
        "Read the bearer token from a file not accessible by group or others (ZMCLI_WEB_TOKEN also works)."),
    OPT("--allow-insecure-http", "non-loopback listen", "off", nullptr, "Acknowledge plain HTTP on a non-loopback address."),
    OPT("--history-capacity=<count>", "no", "8192", "events",
        "Message history kept for the API: 128..1000000 entries (0 means the default)."),
};

// ---- help texts of shared shapes --------------------------------------------

const char kDaemonNote[] = "Requires a running daemon.";

}  // namespace

// ---- categories -------------------------------------------------------------

const ZMCLI_CommandCategory g_command_categories[] = {
    {"help", "Discover ZMCLI commands and their current parameter contract.", nullptr},
    {"version", "Print ZMCLI and compile-time ZMAPI versions.", nullptr},
    {"doctor", "Check runtime, ZMAPI, USB permissions, and optional channel state.", nullptr},
    {"ai", "Install or inspect the portable ZMCLI AI skill.", nullptr},
    {"bench", "Create, inspect, and validate shared project bench configuration.", nullptr},
    {"update", "Update through the verified bundled installer.", nullptr},
    {"device", "Maintain physical ZEMTRAX hardware.", nullptr},
    {"channel", "Enumerate, inspect, and control protocol-independent analyzer channel resources.", nullptr},
    {"can", "Configure CAN and CAN FD protocol-specific behavior.", nullptr},
    {"lin", "Configure LIN roles, slave responses, and master schedules.", nullptr},
    {"message", "Send and receive capability-selected CAN, CAN FD, or LIN frames.", nullptr},
    {"txtask", "Manage CAN periodic tasks and LIN slave response tables.", nullptr},
    {"route", "Manage same-device hardware message routes.", nullptr},
    {"isotp", "Send, receive, or simulate ISO 15765-2 traffic.", nullptr},
    {"uds", "Run ISO 14229 diagnostics over ISOTP.", nullptr},
    {"xcp", "Observe and calibrate ECU memory through XCP on CAN/CAN FD.", nullptr},
    {"modbus", "Read, write, and monitor industrial devices over Modbus RTU, ASCII, or TCP.", nullptr},
    {"database", "Register and inspect typed automotive database resources.", nullptr},
    {"dbc", "Decode, encode, and inspect CAN messages and signals from a DBC.", nullptr},
    {"ldf", "Inspect LIN database objects and materialize named LDF schedules.", nullptr},
    {"a2l", "Inspect the bounded ASAM MCD-2 MC model used by XCP.", nullptr},
    {"logging", "Record host-side or on-device CAN traffic.", nullptr},
    {"replay", "Replay ASC/BLF traffic and inspect replay state.", nullptr},
    {"offline", "Use device storage for logging, replay, and configuration.", nullptr},
    {"checksum", "Calculate built-in or external file checksums.", nullptr},
    {"convert", "Convert supported automotive log formats.", nullptr},
    {"daemon", "Keep channels and protocol state open for low-latency workflows.", nullptr},
    {"gateway", "Expose local CAN FD and LIN channels through the VTN-compatible remote ZMAPI protocol.", nullptr},
    {"socketcand", "Export daemon channels over the socketcand protocol to python-can, scapy and trace tools.", nullptr},
    {"web", "Host static dashboards and the versioned ZMCLI automation API.", nullptr},
};
// The category count is computed from the array size at compile time. A row added to
// g_command_categories is therefore counted without editing this line; for the thirty rows shown
// it is 30. Each category's third field is nullptr in every row shown.
const int g_command_category_count = static_cast<int>(sizeof g_command_categories / sizeof g_command_categories[0]);

// Global options use the same row layout as command options. Short forms share one syntax string
// with the long form, separated by ", ", as in "--version, -v" and "--help, -h".
const ZMCLI_CommandOption g_global_options[] = {
    OPT("--version, -v", "no", "off", nullptr, "Print ZMCLI and ZMAPI header versions."),
    OPT("--format=<text|json|jsonl|csv>", "no", "text", nullptr, "Output format. Help JSON is the machine-readable command contract."),
    OPT("--to=<URL>", "no", "tcp://127.0.0.1:4502", nullptr, "Daemon endpoint for commands that use persistent state."),
    OPT("--project=<directory>", "no", "nearest .zmcli or user default", nullptr, "Select the project used to resolve logical bench channel names."),
    OPT("--verbose", "no", "off", nullptr, "Enable diagnostic output on stderr."),
    OPT("--help, -h", "no", "off", nullptr, "Show help without accessing hardware or the daemon."),
};
// The global option count is computed the same way as the category count, giving 6 for the rows
// shown.
const int g_global_option_count = static_cast<int>(sizeof g_global_options / sizeof g_global_options[0]);

// ---- commands ---------------------------------------------------------------

#define OP(cat, act, sub, usage, summary, args, opts, example, notes, policy) \
    {cat, act, sub, usage, summary, args, opts, example, notes, 0, &(policy)}
// GROUP sets the tenth field to 1 and the policy pointer to nullptr, while OP sets 0 and
// &(policy). OP therefore needs a named policy object, such as the classes above, to take its
// address. Group rows carry no policy, so a reader that follows the policy pointer must first skip
// group rows or test for nullptr. In a group row, the argument text lists the sub-action names,
// for example "status, on, off, or cycle".
#define GROUP(cat, act, sub, usage, summary, args, opts, example, notes) \
    {cat, act, sub, usage, summary, args, opts, example, notes, 1, nullptr}

// Each row is keyed by category, action and sub-action, where nullptr means the level is absent.
// Help, version, doctor, update, checksum and convert have no action. Every GROUP row is followed
// directly by its sub-action rows with the same category and action. Rows of one category are not
// all adjacent: channel enumerate precedes the device rows, which precede channel info. A scan for
// one category must therefore go through the whole table. Sub-actions share one option array, so
// the required column tells which sub-action uses each option.
const ZMCLI_CommandSpec g_commands[] = {
    OP("help", nullptr, nullptr, "zmcli help [category [action]] [--format=json]", "Show root, category, or command help.",
       "The equivalent suffix form is: zmcli <category> <action> --help.", NO_OPTS, "zmcli help channel autoset", nullptr, READ_LOCAL),
    OP("version", nullptr, nullptr, "zmcli version", "Print ZMCLI and ZMAPI header versions.", nullptr, NO_OPTS,
       "zmcli --version", nullptr, READ_LOCAL_REST),
    OP("doctor", nullptr, nullptr, "zmcli doctor [--channel=<spec>]", "Check the runtime, ZMAPI, USB access, and optionally one channel.",
       nullptr, OPTS(opt_doctor), "zmcli doctor --channel=10356/0", "Opening a channel needs it to be free; stop the daemon first.", READ_LOCAL),
    OP("ai", "setup", nullptr, "zmcli ai setup [--target=<all|codex|claude>]", "Install the ZMCLI skill for AI agents.", nullptr,
       OPTS(opt_ai), "zmcli ai setup --target=codex", nullptr, FILE_LOCAL),
    OP("ai", "status", nullptr, "zmcli ai status [--target=<all|codex|claude>]", "Show where the ZMCLI skill is installed.", nullptr,
       OPTS(opt_ai), "zmcli ai status --format=json", nullptr, READ_LOCAL),
    OP("bench", "init", nullptr, "zmcli bench init [--network=<name>] [--node=<name>] [options]", "Create or edit the bench profile.",
       nullptr, OPTS(opt_bench_init), "zmcli bench init --network=body --default-network=body --channel=10356/0 --nbitrate=500",
       "Shared settings go to .zmcli/target.json; local channel bindings to .zmcli/bench.local.json.", FILE_LOCAL),
    OP("bench", "show", nullptr, "zmcli bench show [--global]", "Print the bench profile and its issues.", nullptr,
       OPTS(opt_bench_show), "zmcli bench show --format=json", nullptr, READ_LOCAL_REST),
    OP("bench", "validate", nullptr, "zmcli bench validate [--global] [--hardware]", "Check the bench profile, its databases and optionally the analyzers.",
       nullptr, OPTS(opt_bench_validate), "zmcli bench validate --hardware", "--hardware opens the device library.", READ_LOCAL),
    OP("bench", "import", nullptr, "zmcli bench import --file=<path> --source-format=edgex-modbus --device=<name> [--apply [--replace]]",
       "Propose or apply bench entries from an EdgeX Modbus device definition.", nullptr, OPTS(opt_bench_import),
       "zmcli bench import --file=examples/bench-devices.yaml --source-format=edgex-modbus --device=meter1",
       "Without --apply only the proposal is printed.", FILE_LOCAL),
    OP("update", nullptr, nullptr, "zmcli update [--check | --version=<X.Y.Z> | --package=<path>]",
       "Check for or install a ZMCLI release through the bundled installer.", nullptr, OPTS(opt_update), "zmcli update --check",
       nullptr, ADMIN_LOCAL),
    OP("channel", "enumerate", nullptr, "zmcli channel enumerate", "List connected analyzer channels.", nullptr, NO_OPTS,
       "zmcli channel enumerate --format=json", nullptr, READ_DAEMON),
    OP("device", "reset", nullptr, "zmcli device reset <device> [--timeout=<ms>]", "Reboot an analyzer and wait until it is back.",
       nullptr, OPTS(opt_device_reset), "zmcli device reset 10356 --timeout=45000",
       "Every channel of the device is interrupted; stop the daemon first.", DISRUPTIVE_JOB),
    OP("device", "update", nullptr, "zmcli device update <device> [--check | --force] [--file=<uf2>]",
       "Check or install analyzer firmware.", nullptr, OPTS(opt_device_update), "zmcli device update 10357 --check",
       "Installing firmware reboots the device.", DISRUPTIVE_JOB),
    OP("channel", "info", nullptr, "zmcli channel info [--channel=<spec>]", "Show static channel identity and daemon runtime fields when available.",
       nullptr, OPTS(opt_optional_channel), "zmcli channel info --channel=10356/0 --format=json", nullptr, READ_DAEMON_REST),
    OP("channel", "open", nullptr, "zmcli channel open --channel=<spec[,spec...]> [options]", "Open channels in the daemon.",
       nullptr, OPTS(opt_channel_open), "zmcli channel open --channel=10356/0 --nbitrate=500 --dbitrate=2000",
       "Bus type is inferred from the channel; use --termination for CAN and --pullup/--power for LIN.", ADMIN_DAEMON_REST),
    OP("channel", "close", nullptr, "zmcli channel close --channel=<spec>", "Close a daemon channel.", nullptr, OPTS(opt_channel),
       "zmcli channel close --channel=10356/0", kDaemonNote, ADMIN_DAEMON_REST),
    OP("channel", "claim", nullptr, "zmcli channel claim --channel=<spec[,spec...]> [--timeout=<ms>]",
       "Take local control of daemon channels shared with gateway sessions.", nullptr, OPTS(opt_channel_claim),
       "zmcli channel claim --channel=10356/0 --timeout=60000", kDaemonNote, ADMIN_DAEMON),
    OP("channel", "release", nullptr, "zmcli channel release --channel=<spec[,spec...]>", "Give up local control of daemon channels.",
       nullptr, OPTS(opt_channel_release), "zmcli channel release --channel=10356/0", kDaemonNote, ADMIN_DAEMON),
    OP("channel", "status", nullptr, "zmcli channel status --channel=<spec>", "Read CAN error and bus-off state.", nullptr,
       OPTS(opt_channel), "zmcli channel status --channel=10356/0 --format=json", kDaemonNote, READ_DAEMON),
    GROUP("channel", "power", nullptr, "zmcli channel power <status|on|off|cycle> --channel=<spec> [options]",
          "Read or control channel power output.", "status, on, off, or cycle", OPTS(opt_channel_power),
          "zmcli channel power cycle --channel=10357/3 --off-duration=500",
          "Current hardware support is the LIN 12 V output. Off disables this device's output but does not prove the bus is unpowered externally."),
    OP("channel", "power", "status", "zmcli channel power status --channel=<spec>", "Show the channel's power output state.", nullptr,
       OPTS(opt_channel_power), "zmcli channel power status --channel=10357/3", kDaemonNote, READ_DAEMON),
    OP("channel", "power", "on", "zmcli channel power on --channel=<spec>", "Switch the channel's power output on.", nullptr,
       OPTS(opt_channel_power), "zmcli channel power on --channel=10357/3", kDaemonNote, BUS_DAEMON),
    OP("channel", "power", "off", "zmcli channel power off --channel=<spec>", "Switch the channel's power output off.", nullptr,
       OPTS(opt_channel_power), "zmcli channel power off --channel=10357/3",
       "Off disables this device's output but does not prove the bus is unpowered externally.", BUS_DAEMON),
    OP("channel", "power", "cycle", "zmcli channel power cycle --channel=<spec> [--off-duration=<ms>]",
       "Switch the channel's power output off and on again.", nullptr, OPTS(opt_channel_power),
       "zmcli channel power cycle --channel=10357/3 --off-duration=500", "The reply comes after the off-duration; the daemon serves other commands meanwhile.", BUS_DAEMON),
    GROUP("can", "config", nullptr, "zmcli can config <get|set> --channel=<spec> [options]", "Read or change a daemon CAN channel's configuration.",
          "get or set", OPTS(opt_can_config), "zmcli can config set --channel=10356/0 --nbitrate=250", kDaemonNote),
    OP("can", "config", "get", "zmcli can config get --channel=<spec>", "Show a daemon CAN channel's mode, bit rates and termination.",
       nullptr, OPTS(opt_can_config), "zmcli can config get --channel=10356/0 --format=json", kDaemonNote, READ_DAEMON),
    OP("can", "config", "set", "zmcli can config set --channel=<spec> [--mode=<mode>] [--nbitrate=<rate>] [--dbitrate=<rate>] [--termination=<120|off>]",
       "Change a daemon CAN channel's mode, bit rates or termination.", nullptr, OPTS(opt_can_config),
       "zmcli can config set --channel=10356/0 --nbitrate=500 --dbitrate=2000", "Steps already applied stay applied when a later one fails.", BUS_DAEMON),
    GROUP("lin", "config", nullptr, "zmcli lin config <get|set> --channel=<spec> [options]", "Read or change a daemon LIN channel's configuration.",
          "get or set", OPTS(opt_lin_config), "zmcli lin config set --channel=10357/3 --mode=slave", kDaemonNote),
    OP("lin", "config", "get", "zmcli lin config get --channel=<spec>", "Show a daemon LIN channel's role, bit rate and electrical settings.",
       nullptr, OPTS(opt_lin_config), "zmcli lin config get --channel=10357/3 --format=json", kDaemonNote, READ_DAEMON),
    OP("lin", "config", "set", "zmcli lin config set --channel=<spec> [--mode=<master|slave>] [options]",
       "Change a daemon LIN channel's role, bit rate or electrical settings.", nullptr, OPTS(opt_lin_config),
       "zmcli lin config set --channel=10357/3 --mode=master --bitrate=19200", "Steps already applied stay applied when a later one fails.", BUS_DAEMON),
    GROUP("lin", "response", nullptr, "zmcli lin response <get|set|list|remove|clear> --channel=<spec> [options]",
          "Manage the slave response table of a LIN channel.", "get, set, list, remove, or clear", OPTS(opt_lin_response),
          "zmcli lin response set --channel=10357/3 --id=0x20 --data=\"01 02\"", "The channel must be open in the daemon as a LIN slave."),
    OP("lin", "response", "get", "zmcli lin response get --channel=<spec> --id=<LIN-ID>", "Show the slave response of one identifier.",
       nullptr, OPTS(opt_lin_response), "zmcli lin response get --channel=10357/3 --id=0x20", nullptr, READ_DAEMON),
    OP("lin", "response", "set", "zmcli lin response set --channel=<spec> --id=<LIN-ID> --data=<hex-bytes> [options]",
       "Add or replace the slave response of one identifier.", nullptr, OPTS(opt_lin_response),
       "zmcli lin response set --channel=10357/3 --id=0x20 --data=\"01 02\" --checksum=enhanced", nullptr, BUS_DAEMON),
    OP("lin", "response", "list", "zmcli lin response list --channel=<spec>", "List the slave responses of a LIN channel.", nullptr,
       OPTS(opt_lin_response), "zmcli lin response list --channel=10357/3 --format=json", nullptr, READ_DAEMON),
    OP("lin", "response", "remove", "zmcli lin response remove --channel=<spec> --id=<LIN-ID>", "Remove the slave response of one identifier.",
       nullptr, OPTS(opt_lin_response), "zmcli lin response remove --channel=10357/3 --id=0x20", nullptr, BUS_DAEMON),
    OP("lin", "response", "clear", "zmcli lin response clear --channel=<spec>", "Remove every slave response of a LIN channel.", nullptr,
       OPTS(opt_lin_response), "zmcli lin response clear --channel=10357/3", nullptr, BUS_DAEMON),
    GROUP("lin", "schedule", nullptr, "zmcli lin schedule <list|show|add|remove|clear|activate|deactivate> --channel=<spec> [options]",
          "Manage the master schedule of a LIN channel.", "list, show, add, remove, clear, activate, or deactivate", OPTS(opt_lin_schedule),
          "zmcli lin schedule add --channel=10357/3 --id=0x10 --type=master-read --delay=10",
          "The channel must be open in the daemon as a LIN master."),
    OP("lin", "schedule", "list", "zmcli lin schedule list --channel=<spec>", "List the entries of the LIN master schedule.", nullptr,
       OPTS(opt_lin_schedule), "zmcli lin schedule list --channel=10357/3 --format=json", nullptr, READ_DAEMON),
    OP("lin", "schedule", "show", "zmcli lin schedule show --channel=<spec>", "Show the LIN master schedule and whether it runs.", nullptr,
       OPTS(opt_lin_schedule), "zmcli lin schedule show --channel=10357/3", nullptr, READ_DAEMON),
    OP("lin", "schedule", "add", "zmcli lin schedule add --channel=<spec> --id=<LIN-ID> --type=<type> --delay=<ms> [options]",
       "Append an entry to the LIN master schedule.", nullptr, OPTS(opt_lin_schedule),
       "zmcli lin schedule add --channel=10357/3 --id=0x10 --type=master-write --delay=10 --data=\"01 02\"", nullptr, BUS_DAEMON),
    OP("lin", "schedule", "remove", "zmcli lin schedule remove --channel=<spec> --entry=<index>", "Remove one entry of the LIN master schedule.",
       nullptr, OPTS(opt_lin_schedule), "zmcli lin schedule remove --channel=10357/3 --entry=0", nullptr, BUS_DAEMON),
    OP("lin", "schedule", "clear", "zmcli lin schedule clear --channel=<spec>", "Remove every entry of the LIN master schedule.", nullptr,
       OPTS(opt_lin_schedule), "zmcli lin schedule clear --channel=10357/3", nullptr, BUS_DAEMON),
    OP("lin", "schedule", "activate", "zmcli lin schedule activate --channel=<spec>", "Start running the LIN master schedule.", nullptr,
       OPTS(opt_lin_schedule), "zmcli lin schedule activate --channel=10357/3", nullptr, BUS_DAEMON),
    OP("lin", "schedule", "deactivate", "zmcli lin schedule deactivate --channel=<spec>", "Stop running the LIN master schedule.", nullptr,
       OPTS(opt_lin_schedule), "zmcli lin schedule deactivate --channel=10357/3", nullptr, BUS_DAEMON),
    OP("channel", "autoset", nullptr, "zmcli channel autoset --channel=<spec> [--mode=<passive|active>] [options]",
       "Detect CAN timing and termination using passive traffic or active TX acknowledgements.", nullptr, OPTS(opt_autoset),
       "zmcli channel autoset --channel=10356/0 --mode=passive --timeout=10000 --format=json",
       "Standalone exclusive operation; stop the daemon first. Active mode transmits probe frames and requires user authorization on a live network.",
       BUS_DAEMON),
    OP("channel", "recover", nullptr, "zmcli channel recover --channel=<spec>", "Trigger CAN bus-off recovery.", nullptr, OPTS(opt_channel),
       "zmcli channel recover --channel=10356/0", kDaemonNote, BUS_DAEMON),
    GROUP("channel", "auto-recover", nullptr, "zmcli channel auto-recover <on|off|status>", "Control automatic bus-off recovery in the daemon.",
          "on, off, or status", NO_OPTS, "zmcli channel auto-recover on", "The switch applies to every daemon channel."),
    OP("channel", "auto-recover", "on", "zmcli channel auto-recover on", "Recover bus-off channels automatically.", nullptr, NO_OPTS,
       "zmcli channel auto-recover on", kDaemonNote, BUS_DAEMON),
    OP("channel", "auto-recover", "off", "zmcli channel auto-recover off", "Stop recovering bus-off channels automatically.", nullptr, NO_OPTS,
       "zmcli channel auto-recover off", kDaemonNote, BUS_DAEMON),
    OP("channel", "auto-recover", "status", "zmcli channel auto-recover status", "Show whether automatic bus-off recovery is on.", nullptr,
       NO_OPTS, "zmcli channel auto-recover status", kDaemonNote, READ_DAEMON),
    OP("channel", "reset-defaults", nullptr, "zmcli channel reset-defaults [--channel=<spec[,spec...]>]",
       "Reset daemon channels to their default configuration.", nullptr, OPTS(opt_channel_list),
       "zmcli channel reset-defaults --channel=10356/0",
       "Also forgets the host copies of transmit tasks and routes. Without --channel every open channel is reset.", BUS_DAEMON),
    OP("message", "send", nullptr, "zmcli message send --channel=<spec> --message=<id|name> [options]",
       "Publish CAN/LIN data, perform a LIN master read, or emit a LIN sync break.", nullptr, OPTS(opt_message_send),
       "zmcli message send --channel=10356/0 --id=0x123 --data=\"01 02 03 04\"",
       "LIN master-read requires a payload response; sync-break requires a header-only completion and fails on any slave response.",
       BUS_DAEMON_REST),
    OP("message", "recv", nullptr, "zmcli message recv [--channel=<spec[,spec...]>] [options]",
       "Capture CAN, CAN FD, or LIN frames until count or duration completes.", nullptr, OPTS(opt_message_recv),
       "zmcli message recv --channel=10357/0 --count=10 --duration=5 --format=jsonl", "Use duration in seconds; message recv has no --timeout option.",
       READ_DAEMON),
    OP("txtask", "add", nullptr, "zmcli txtask add --channel=<spec> --message=<id> [--cycle=<ms>] [options]",
       "Add a CAN transmit task or LIN slave response.", nullptr, OPTS(opt_txtask_add),
       "zmcli txtask add --channel=10356/0 --id=0x123 --data=\"01 02 03 04\" --cycle=100 --rounds=10", nullptr, BUS_DAEMON_REST),
    OP("txtask", "remove", nullptr, "zmcli txtask remove --channel=<spec> --taskid=<index>", "Remove a transmit task slot.", nullptr,
       OPTS(opt_txtask_remove), "zmcli txtask remove --channel=10356/0 --taskid=0", nullptr, BUS_DAEMON_REST),
    OP("txtask", "list", nullptr, "zmcli txtask list --channel=<spec>", "List hardware transmit tasks.", nullptr, OPTS(opt_channel),
       "zmcli txtask list --channel=10356/0 --format=json", nullptr, READ_DAEMON_REST),
    OP("route", "add", nullptr, "zmcli route add --src=<spec> --dst=<spec|mask> [options]", "Add a same-device hardware route.", nullptr,
       OPTS(opt_route_add), "zmcli route add --src=10356/0 --dst=10356/1 --message=0x100", "Hardware routes cannot cross physical devices.",
       BUS_DAEMON_REST),
    OP("route", "remove", nullptr, "zmcli route remove --src=<spec> [filters]", "Remove matching hardware routes.", nullptr,
       OPTS(opt_route_remove), "zmcli route remove --src=10356/0 --dst=10356/1 --message=0x100", nullptr, BUS_DAEMON_REST),
    OP("route", "list", nullptr, "zmcli route list --channel=<spec>", "List hardware routes on a device.", nullptr, OPTS(opt_channel),
       "zmcli route list --channel=10356/0 --format=json", nullptr, READ_DAEMON_REST),
    OP("isotp", "send", nullptr, "zmcli isotp send --channel=<spec> --reqid=<id> --respid=<id> --data=<hex-bytes> [options]",
       "Send one ISO-TP message and wait for its flow control.", nullptr, OPTS(opt_isotp_send),
       "zmcli isotp send --channel=10356/0 --reqid=0x7E0 --respid=0x7E8 --data=\"22 F1 90\"", nullptr, BUS_DAEMON),
    OP("isotp", "recv", nullptr, "zmcli isotp recv --channel=<spec> --reqid=<id> --respid=<id> [--timeout=<ms>]",
       "Receive one ISO-TP message.", nullptr, OPTS(opt_isotp_recv),
       "zmcli isotp recv --channel=10356/0 --reqid=0x7E0 --respid=0x7E8 --timeout=2000", nullptr, READ_DAEMON),
    OP("isotp", "ecu-sim", nullptr, "zmcli isotp ecu-sim --channel=<spec> --reqid=<id> --respid=<id> --responses=<file> [--count=<N>]",
       "Answer ISO-TP requests from a rules file like a simple ECU.", nullptr, OPTS(opt_isotp_ecu_sim),
       "zmcli isotp ecu-sim --channel=10356/0 --reqid=0x7E0 --respid=0x7E8 --responses=examples/ecu-rules.txt --count=1",
       "Runs until Ctrl+C or the count is reached; with a daemon it runs there, on a channel the daemon holds. --responses must be a regular file.", BUS_DAEMON),
    OP("uds", "discover", nullptr, "zmcli uds discover --channel=<spec> --allow-functional [options]",
       "Find diagnostic ECUs with a functional request.", nullptr, OPTS(opt_uds_discover),
       "zmcli uds discover --channel=10357/1 --allow-functional --probes=3",
       "Transmits to 0x7DF; run only with authorization on a live network.", BUS_DAEMON),
    GROUP("uds", "config", nullptr, "zmcli uds config <get|set> [options]", "Read or set the daemon's UDS endpoint.", "get or set",
          OPTS(opt_uds_config), "zmcli uds config set --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", kDaemonNote),
    OP("uds", "config", "get", "zmcli uds config get", "Show the daemon's UDS endpoint.", nullptr, OPTS(opt_uds_config),
       "zmcli uds config get --format=json", kDaemonNote, READ_DAEMON),
    OP("uds", "config", "set", "zmcli uds config set --channel=<spec> --request-id=<id> --response-id=<id> [options]",
       "Set the daemon's UDS endpoint used by later uds commands.", nullptr, OPTS(opt_uds_config),
       "zmcli uds config set --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8 --padding=0xCC", kDaemonNote, BUS_DAEMON),
    OP("uds", "request", nullptr, "zmcli uds request <SERVICE_OR_HEX> [PARAMS...] [options]", "Send one UDS request and print the response.",
       "A service name or request bytes in hexadecimal, followed by parameters.", OPTS(opt_uds_request),
       "zmcli uds request 22 F1 90 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, BUS_DAEMON),
    OP("uds", "load", nullptr, "zmcli uds load --file=<path>", "Load a UDS service database.", nullptr, OPTS(opt_uds_file),
       "zmcli uds load --file=res/uds.xml", nullptr, BUS_DAEMON),
    OP("uds", "save", nullptr, "zmcli uds save --file=<path>", "Write the loaded UDS service database to a file.", nullptr,
       OPTS(opt_uds_file), "zmcli uds save --file=uds-copy.xml", nullptr, FILE_DAEMON),
    OP("uds", "list", nullptr, "zmcli uds list [filter]", "List the services of the loaded UDS database.", "Optional name filter.", NO_OPTS,
       "zmcli uds list session", nullptr, READ_DAEMON),
    OP("uds", "unlock", nullptr, "zmcli uds unlock --level=<level> --algo=<library> [options]",
       "Unlock a SecurityAccess level with a seed/key library.", nullptr, OPTS(opt_uds_unlock),
       "zmcli uds unlock --level=0x11 --algo=./seedkey.so --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8",
       "Standalone, the key library runs in a child process that is stopped after --timeout; a library that fails, "
       "returns no key or a key over 64 bytes sends no key. Neither seed nor key is printed.", BUS_DAEMON),
    OP("uds", "download", nullptr, "zmcli uds download --file=<image> [--format=<auto|bin|hex|s19>] [options]",
       "Download an image with RequestDownload, TransferData and RequestTransferExit.", nullptr, OPTS(opt_uds_download),
       "zmcli uds download --file=examples/app.hex --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8",
       "Unlock the programming session first.", BUS_DAEMON),
    GROUP("uds", "present", nullptr, "zmcli uds present <send|start|stop|status> [options]", "Send TesterPresent once or keep it running.",
          "send, start, stop, or status", OPTS(opt_uds_present), "zmcli uds present send --count=3 --interval=100 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr),
    OP("uds", "present", "send", "zmcli uds present send [--count=<N>] [--interval=<ms>] [options]", "Send TesterPresent requests now.",
       nullptr, OPTS(opt_uds_present), "zmcli uds present send --count=3 --interval=100 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, BUS_DAEMON),
    OP("uds", "present", "start", "zmcli uds present start [--interval=<ms>] [options]", "Keep sending TesterPresent in the daemon.", nullptr,
       OPTS(opt_uds_present), "zmcli uds present start --interval=2000 --suppress-positive-response", kDaemonNote, BUS_DAEMON),
    OP("uds", "present", "stop", "zmcli uds present stop", "Stop the daemon's TesterPresent worker.", nullptr, OPTS(opt_uds_present),
       "zmcli uds present stop", kDaemonNote, BUS_DAEMON),
    OP("uds", "present", "status", "zmcli uds present status", "Show the daemon's TesterPresent worker.", nullptr, OPTS(opt_uds_present),
       "zmcli uds present status --format=json", kDaemonNote, READ_DAEMON),
    GROUP("uds", "dtc", nullptr, "zmcli uds dtc <active|count|supported|snapshot-id|snapshot|extended|clear> [options]",
          "Read or clear diagnostic trouble codes.", "active, count, supported, snapshot-id, snapshot, extended, or clear",
          OPTS(opt_uds_dtc), "zmcli uds dtc active --mask=0x08 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr),
    OP("uds", "dtc", "active", "zmcli uds dtc active [--mask=<byte>]", "Read DTCs matching a status mask.", nullptr, OPTS(opt_uds_dtc),
       "zmcli uds dtc active --mask=0x08 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, BUS_DAEMON),
    OP("uds", "dtc", "count", "zmcli uds dtc count [--mask=<byte>]", "Count DTCs matching a status mask.", nullptr, OPTS(opt_uds_dtc),
       "zmcli uds dtc count --mask=0x08 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, READ_DAEMON),
    OP("uds", "dtc", "supported", "zmcli uds dtc supported", "Read every DTC the ECU supports.", nullptr, OPTS(opt_uds_dtc),
       "zmcli uds dtc supported --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, BUS_DAEMON),
    OP("uds", "dtc", "snapshot-id", "zmcli uds dtc snapshot-id", "Read the snapshot record identification.", nullptr, OPTS(opt_uds_dtc),
       "zmcli uds dtc snapshot-id --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, BUS_DAEMON),
    OP("uds", "dtc", "snapshot", "zmcli uds dtc snapshot --dtc=<hex> --record=<byte>", "Read a DTC snapshot record.", nullptr,
       OPTS(opt_uds_dtc), "zmcli uds dtc snapshot --dtc=0x1234 --record=1 --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, READ_DAEMON),
    OP("uds", "dtc", "extended", "zmcli uds dtc extended --dtc=<hex> --record=<byte>", "Read a DTC extended data record.", nullptr,
       OPTS(opt_uds_dtc), "zmcli uds dtc extended --dtc=0x1234 --record=0xFF --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, READ_DAEMON),
    OP("uds", "dtc", "clear", "zmcli uds dtc clear [--group=<hex>]", "Clear diagnostic information.", nullptr, OPTS(opt_uds_dtc),
       "zmcli uds dtc clear --group=0xFFFFFF --channel=10357/1 --request-id=0x7E0 --response-id=0x7E8", nullptr, BUS_DAEMON),
    GROUP("xcp", "config", nullptr, "zmcli xcp config <get|set> [options]", "Read or set the daemon's XCP endpoint.", "get or set",
          OPTS(opt_xcp_config), "zmcli xcp config set --channel=10356/0 --master-id=0x600 --slave-id=0x601", kDaemonNote),
    OP("xcp", "config", "get", "zmcli xcp config get", "Show the daemon's XCP endpoint.", nullptr, OPTS(opt_xcp_config),
       "zmcli xcp config get --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("xcp", "config", "set", "zmcli xcp config set --channel=<spec> --master-id=<id> --slave-id=<id> [options]",
       "Set the daemon's XCP endpoint.", nullptr, OPTS(opt_xcp_config),
       "zmcli xcp config set --channel=10356/0 --master-id=0x600 --slave-id=0x601 --timeout=1000", kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "connect", nullptr, "zmcli xcp connect", "Connect to the configured XCP slave.", nullptr, OPTS(opt_xcp_session),
       "zmcli xcp connect --format=json", kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "status", nullptr, "zmcli xcp status", "Show the XCP session state and counters.", nullptr, OPTS(opt_xcp_session),
       "zmcli xcp status --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("xcp", "disconnect", nullptr, "zmcli xcp disconnect", "Disconnect from the XCP slave.", nullptr, OPTS(opt_xcp_session),
       "zmcli xcp disconnect", kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "unlock", nullptr, "zmcli xcp unlock --resource=<cal-pag|daq|stim|pgm> --algo=<library>",
       "Unlock an XCP resource with a seed/key library.", nullptr, OPTS(opt_xcp_unlock), "zmcli xcp unlock --resource=cal-pag --algo=./xcpkey.so",
       kDaemonNote, BUS_DAEMON_REST),
    GROUP("xcp", "memory", nullptr, "zmcli xcp memory <read|write|checksum> --address=<address> [options]", "Access raw ECU memory.",
          "read, write, or checksum", OPTS(opt_xcp_memory), "zmcli xcp memory read --address=0x1000 --length=4", kDaemonNote),
    OP("xcp", "memory", "read", "zmcli xcp memory read --address=<address> --length=<bytes>", "Read raw ECU memory.", nullptr,
       OPTS(opt_xcp_memory), "zmcli xcp memory read --address=0x1000 --length=4 --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("xcp", "memory", "write", "zmcli xcp memory write --address=<address> --data=<hex-bytes> [--verify] [--dry-run]",
       "Write raw ECU memory.", nullptr, OPTS(opt_xcp_memory), "zmcli xcp memory write --address=0x1000 --data=\"01 02\" --verify",
       kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "memory", "checksum", "zmcli xcp memory checksum --address=<address> --length=<bytes>", "Let the ECU checksum a memory range.",
       nullptr, OPTS(opt_xcp_memory), "zmcli xcp memory checksum --address=0x1000 --length=256", kDaemonNote, READ_DAEMON_REST),
    GROUP("xcp", "measurement", nullptr, "zmcli xcp measurement read <name> [options]", "Read A2L measurements.", "read",
          OPTS(opt_xcp_symbol), "zmcli xcp measurement read EngineSpeed", kDaemonNote),
    OP("xcp", "measurement", "read", "zmcli xcp measurement read <name> [--database=<name|file>] [--module=<name>]",
       "Read and convert one A2L measurement.", nullptr, OPTS(opt_xcp_symbol), "zmcli xcp measurement read EngineSpeed --format=json",
       kDaemonNote, READ_DAEMON_REST),
    GROUP("xcp", "characteristic", nullptr, "zmcli xcp characteristic <read|write> <name> [options]", "Read or calibrate A2L characteristics.",
          "read or write", OPTS(opt_xcp_symbol), "zmcli xcp characteristic read IdleSpeed", kDaemonNote),
    OP("xcp", "characteristic", "read", "zmcli xcp characteristic read <name> [options]", "Read and convert one A2L characteristic.", nullptr,
       OPTS(opt_xcp_symbol), "zmcli xcp characteristic read IdleSpeed --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("xcp", "characteristic", "write", "zmcli xcp characteristic write <name> --value=<number> [options]",
       "Write one A2L characteristic and read it back.", nullptr, OPTS(opt_xcp_symbol), "zmcli xcp characteristic write IdleSpeed --value=800",
       "The value must satisfy the A2L limits.", BUS_DAEMON_REST),
    GROUP("xcp", "daq", nullptr, "zmcli xcp daq <create|start|receive|stop|status|delete|event-channel> [options]",
          "Configure and run synchronous data acquisition.", "create, start, receive, stop, status, delete, or event-channel",
          OPTS(opt_xcp_daq), "zmcli xcp daq create EngineSpeed --event-channel=0", kDaemonNote),
    OP("xcp", "daq", "create", "zmcli xcp daq create <measurement...> --event-channel=<number> [--prescaler=<number>]",
       "Configure one DAQ list with A2L measurements.", nullptr, OPTS(opt_xcp_daq),
       "zmcli xcp daq create EngineSpeed VehicleSpeed --event-channel=0 --prescaler=1", kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "daq", "start", "zmcli xcp daq start", "Start the configured DAQ list.", nullptr, OPTS(opt_xcp_daq), "zmcli xcp daq start",
       kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "daq", "receive", "zmcli xcp daq receive [--count=<N>] [--timeout=<ms>]", "Receive decoded DAQ samples.", nullptr,
       OPTS(opt_xcp_daq), "zmcli xcp daq receive --count=10 --timeout=1000 --format=json",
       "Text or one bounded JSON document; jsonl and csv are refused.", READ_DAEMON_REST),
    OP("xcp", "daq", "stop", "zmcli xcp daq stop", "Stop the running DAQ list.", nullptr, OPTS(opt_xcp_daq), "zmcli xcp daq stop",
       kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "daq", "status", "zmcli xcp daq status", "Show DAQ state and counters.", nullptr, OPTS(opt_xcp_daq),
       "zmcli xcp daq status --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("xcp", "daq", "delete", "zmcli xcp daq delete", "Free the DAQ configuration.", nullptr, OPTS(opt_xcp_daq), "zmcli xcp daq delete",
       kDaemonNote, BUS_DAEMON_REST),
    OP("xcp", "daq", "event-channel", "zmcli xcp daq event-channel list", "List the slave's DAQ event channels.", "list", OPTS(opt_xcp_daq),
       "zmcli xcp daq event-channel list --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("modbus", "read", nullptr, "zmcli modbus read --table=<table> --address=<address> --count=<count> <endpoint> --format=json",
       "Read coils, discrete inputs, or registers.", nullptr, OPTS(opt_modbus_read),
       "zmcli modbus read --transport=tcp --host=127.0.0.1 --unit-id=1 --table=holding-registers --address=0 --count=2 --format=json",
       "Endpoint: --channel=<network>, or --transport with TCP or serial options.", READ_LOCAL_REST),
    OP("modbus", "write", nullptr, "zmcli modbus write --table=<coils|holding-registers> --address=<address> --values=<list> <endpoint> --format=json",
       "Write coils or holding registers.", nullptr, OPTS(opt_modbus_write),
       "zmcli modbus write --transport=tcp --host=127.0.0.1 --unit-id=1 --table=coils --address=0 --values=1,0 --format=json", nullptr,
       BUS_LOCAL_REST),
    GROUP("modbus", "file-record", nullptr, "zmcli modbus file-record <read|write> [options] --format=json", "Access Modbus file records.",
          "read or write", OPTS(opt_modbus_file_record),
          "zmcli modbus file-record read --transport=tcp --host=127.0.0.1 --unit-id=1 --file-number=1 --record-number=0 --count=2 --format=json", nullptr),
    OP("modbus", "file-record", "read", "zmcli modbus file-record read --file-number=<n> --record-number=<n> --count=<count> <endpoint>",
       "Read file records.", nullptr, OPTS(opt_modbus_file_record),
       "zmcli modbus file-record read --transport=tcp --host=127.0.0.1 --unit-id=1 --file-number=1 --record-number=0 --count=2 --format=json",
       nullptr, READ_LOCAL_REST),
    OP("modbus", "file-record", "write", "zmcli modbus file-record write --file-number=<n> --record-number=<n> --values=<list> <endpoint>",
       "Write file records.", nullptr, OPTS(opt_modbus_file_record),
       "zmcli modbus file-record write --transport=tcp --host=127.0.0.1 --unit-id=1 --file-number=1 --record-number=0 --values=1000,1001 --format=json",
       nullptr, BUS_LOCAL_REST),
    GROUP("modbus", "fifo", nullptr, "zmcli modbus fifo read --address=<address> <endpoint> --format=json", "Read Modbus FIFO queues.", "read",
          OPTS(opt_modbus_fifo), "zmcli modbus fifo read --transport=tcp --host=127.0.0.1 --unit-id=1 --address=0 --format=json", nullptr),
    OP("modbus", "fifo", "read", "zmcli modbus fifo read --address=<address> <endpoint>", "Read a FIFO queue.", nullptr, OPTS(opt_modbus_fifo),
       "zmcli modbus fifo read --transport=tcp --host=127.0.0.1 --unit-id=1 --address=0 --format=json", nullptr, READ_LOCAL_REST),
    OP("modbus", "status", nullptr, "zmcli modbus status <endpoint> --format=json", "Check that a Modbus endpoint answers.", nullptr,
       OPTS(opt_modbus_endpoint), "zmcli modbus status --transport=tcp --host=127.0.0.1 --unit-id=1 --format=json", nullptr, READ_LOCAL_REST),
    GROUP("modbus", "resource", nullptr, "zmcli modbus resource <list|show|read|write> [options] --format=json",
          "Use the resources of an EdgeX device profile.", "list, show, read, or write", OPTS(opt_modbus_resource),
          "zmcli modbus resource list --database=examples/meter.yaml --format=json", nullptr),
    OP("modbus", "resource", "list", "zmcli modbus resource list --database=<name|file>", "List the profile's device resources.", nullptr,
       OPTS(opt_modbus_resource), "zmcli modbus resource list --database=examples/meter.yaml --format=json", nullptr, READ_LOCAL_REST),
    OP("modbus", "resource", "show", "zmcli modbus resource show --database=<name|file> --resource=<name>", "Show one device resource.", nullptr,
       OPTS(opt_modbus_resource), "zmcli modbus resource show --database=examples/meter.yaml --resource=Voltage --format=json", nullptr, READ_LOCAL_REST),
    OP("modbus", "resource", "read", "zmcli modbus resource read --resource=<name> <endpoint>", "Read and decode one device resource.", nullptr,
       OPTS(opt_modbus_resource),
       "zmcli modbus resource read --database=examples/meter.yaml --resource=Voltage --transport=tcp --host=127.0.0.1 --unit-id=1 --format=json", nullptr,
       READ_LOCAL_REST),
    OP("modbus", "resource", "write", "zmcli modbus resource write --resource=<name> --value=<value> <endpoint>",
       "Encode and write one device resource.", nullptr, OPTS(opt_modbus_resource),
       "zmcli modbus resource write --database=examples/meter.yaml --resource=Setpoint --value=12.5 --transport=tcp --host=127.0.0.1 --unit-id=1 --format=json",
       nullptr, BUS_LOCAL_REST),
    GROUP("modbus", "command", nullptr, "zmcli modbus command <list|show|read|write> [options] --format=json",
          "Use the commands of an EdgeX device profile.", "list, show, read, or write", OPTS(opt_modbus_command),
          "zmcli modbus command list --database=examples/meter.yaml --format=json", nullptr),
    OP("modbus", "command", "list", "zmcli modbus command list --database=<name|file>", "List the profile's device commands.", nullptr,
       OPTS(opt_modbus_command), "zmcli modbus command list --database=examples/meter.yaml --format=json", nullptr, READ_LOCAL_REST),
    OP("modbus", "command", "show", "zmcli modbus command show --database=<name|file> --command=<name>", "Show one device command.", nullptr,
       OPTS(opt_modbus_command), "zmcli modbus command show --database=examples/meter.yaml --command=Readings --format=json", nullptr, READ_LOCAL_REST),
    OP("modbus", "command", "read", "zmcli modbus command read --command=<name> <endpoint>", "Read every resource of one device command.",
       nullptr, OPTS(opt_modbus_command),
       "zmcli modbus command read --database=examples/meter.yaml --command=Readings --transport=tcp --host=127.0.0.1 --unit-id=1 --format=json", nullptr,
       READ_LOCAL_REST),
    OP("modbus", "command", "write", "zmcli modbus command write --command=<name> --value=<Resource=value,...> <endpoint>",
       "Write the resources of one device command.", nullptr, OPTS(opt_modbus_command),
       "zmcli modbus command write --database=examples/meter.yaml --command=Limits --value=Low=1,High=9 --transport=tcp --host=127.0.0.1 --unit-id=1 --format=json",
       nullptr, BUS_LOCAL_REST),
    GROUP("modbus", "poll", nullptr, "zmcli modbus poll <start|stop|status> [options] --format=json", "Poll a Modbus resource in the daemon.",
          "start, stop, or status", OPTS(opt_modbus_poll), "zmcli modbus poll status --format=json", kDaemonNote),
    OP("modbus", "poll", "start", "zmcli modbus poll start --job=<name> --interval=<ms> --resource=<name> <endpoint>",
       "Start a background poll job in the daemon.", nullptr, OPTS(opt_modbus_poll),
       "zmcli modbus poll start --job=meter1 --interval=1000 --database=examples/meter.yaml --resource=Voltage --transport=tcp --host=127.0.0.1 --unit-id=1 --format=json",
       kDaemonNote, BUS_DAEMON_REST),
    OP("modbus", "poll", "stop", "zmcli modbus poll stop --job=<name>", "Stop a poll job.", nullptr, OPTS(opt_modbus_poll),
       "zmcli modbus poll stop --job=meter1 --format=json", kDaemonNote, BUS_DAEMON_REST),
    OP("modbus", "poll", "status", "zmcli modbus poll status [--job=<name>]", "Show poll jobs and their counters.", nullptr,
       OPTS(opt_modbus_poll), "zmcli modbus poll status --format=json", kDaemonNote, READ_DAEMON_REST),
    GROUP("modbus", "value", nullptr, "zmcli modbus value <latest|history> --job=<name> [options] --format=json",
          "Read values stored by a poll job.", "latest or history", OPTS(opt_modbus_value),
          "zmcli modbus value latest --job=meter1 --format=json", kDaemonNote),
    OP("modbus", "value", "latest", "zmcli modbus value latest --job=<name>", "Show the newest value of a poll job.", nullptr,
       OPTS(opt_modbus_value), "zmcli modbus value latest --job=meter1 --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("modbus", "value", "history", "zmcli modbus value history --job=<name> [--count=<N>] [--after=<sequence>]",
       "Page through the values of a poll job.", nullptr, OPTS(opt_modbus_value),
       "zmcli modbus value history --job=meter1 --count=50 --after=100 --format=json", kDaemonNote, READ_DAEMON_REST),
    OP("database", "load", nullptr, "zmcli database load --file=<path> [--type=<type>] [--name=<name>]",
       "Register a DBC, LDF, A2L or EdgeX Modbus file under a resource name.", nullptr, OPTS(opt_database_load),
       "zmcli database load --file=examples/body.dbc --name=body", nullptr, FILE_LOCAL_REST),
    OP("database", "unload", nullptr, "zmcli database unload <name> | --all", "Forget one or every registered resource.", nullptr,
       OPTS(opt_database_unload), "zmcli database unload body",
       "The files themselves are not touched. With --all, a registry that cannot be read is first moved aside to "
       "databases.json.broken-<time> in the state directory.",
       FILE_LOCAL_REST),
    OP("database", "list", nullptr, "zmcli database list [--type=<type>]", "List registered database resources.", nullptr,
       OPTS(opt_database_list), "zmcli database list --type=dbc --format=json", nullptr, READ_LOCAL_REST),
    OP("database", "info", nullptr, "zmcli database info <name>", "Show a registered resource with a summary of its file.", nullptr,
       OPTS(opt_database_select), "zmcli database info --file=examples/body.dbc --format=json", nullptr, READ_LOCAL_REST),
    OP("database", "validate", nullptr, "zmcli database validate (--file=<path> | <name>)", "Check that a database file parses and is unchanged.",
       nullptr, OPTS(opt_database_select), "zmcli database validate --file=examples/body.dbc",
       "A registered resource whose file changed or went away since it was loaded fails as changed since it was "
       "loaded.",
       READ_LOCAL),
    OP("dbc", "load", nullptr, "zmcli dbc load --file=<path> [--name=<name>]", "Register a DBC file.", nullptr, OPTS(opt_typed_load),
       "zmcli dbc load --file=examples/body.dbc", nullptr, FILE_LOCAL),
    OP("dbc", "decode", nullptr, "zmcli dbc decode --message=<id|name> --data=<hex-bytes> [--database=<name|file>]",
       "Decode a payload into signal values.", nullptr, OPTS(opt_dbc_decode), "zmcli dbc decode --dbc=examples/body.dbc --message=0x100 --data=\"B0 04 5A 14 01 00 00 00\"", nullptr,
       READ_LOCAL),
    OP("dbc", "encode", nullptr, "zmcli dbc encode --message=<id|name> <signal=value>... [--database=<name|file>]",
       "Encode signal values into a payload.", "Signal assignments name=value.", OPTS(opt_dbc_encode),
       "zmcli dbc encode --dbc=examples/body.dbc --message=EngineData EngineSpeed=1200 CoolantTemp=90", nullptr, READ_LOCAL),
    GROUP("dbc", "message", nullptr, "zmcli dbc message <list|show> [options]", "Inspect the messages of a DBC.", "list or show",
          OPTS(opt_dbc_message), "zmcli dbc message list --dbc=examples/body.dbc --filter=Door", nullptr),
    OP("dbc", "message", "list", "zmcli dbc message list [filter]", "List the messages of a DBC.", "Optional name filter.",
       OPTS(opt_dbc_message), "zmcli dbc message list --dbc=examples/body.dbc --filter=Door --format=json", nullptr, READ_LOCAL),
    OP("dbc", "message", "show", "zmcli dbc message show <id|name>", "Show one message with its signals.", nullptr, OPTS(opt_dbc_message),
       "zmcli dbc message show --dbc=examples/body.dbc DoorStatus --format=json", nullptr, READ_LOCAL),
    GROUP("dbc", "signal", nullptr, "zmcli dbc signal <list|show> --message=<id|name> [options]", "Inspect the signals of a DBC message.",
          "list or show", OPTS(opt_dbc_signal), "zmcli dbc signal list --dbc=examples/body.dbc --message=ClimateState", nullptr),
    OP("dbc", "signal", "list", "zmcli dbc signal list --message=<id|name>", "List the signals of a message.", nullptr, OPTS(opt_dbc_signal),
       "zmcli dbc signal list --dbc=examples/body.dbc --message=ClimateState --format=json", nullptr, READ_LOCAL),
    OP("dbc", "signal", "show", "zmcli dbc signal show --message=<id|name> <signal>", "Show one signal.", nullptr, OPTS(opt_dbc_signal),
       "zmcli dbc signal show --dbc=examples/body.dbc --message=EngineData EngineSpeed", nullptr, READ_LOCAL),
    OP("ldf", "load", nullptr, "zmcli ldf load --file=<path> [--name=<name>]", "Register an LDF file.", nullptr, OPTS(opt_typed_load),
       "zmcli ldf load --file=examples/body.ldf --name=body-lin", nullptr, FILE_LOCAL),
    OP("ldf", "info", nullptr, "zmcli ldf info [--database=<name|file>]", "Summarise an LDF.", nullptr, OPTS(opt_ldf_select),
       "zmcli ldf info --ldf=examples/body.ldf --format=json", nullptr, READ_LOCAL),
    GROUP("ldf", "node", nullptr, "zmcli ldf node <list|show> [options]", "Inspect the nodes of an LDF.", "list or show", OPTS(opt_ldf_node),
          "zmcli ldf node list --ldf=examples/body.ldf", nullptr),
    OP("ldf", "node", "list", "zmcli ldf node list --ldf=examples/body.ldf", "List the nodes of an LDF.", nullptr, OPTS(opt_ldf_node), "zmcli ldf node list --ldf=examples/body.ldf --format=json",
       nullptr, READ_LOCAL),
    OP("ldf", "node", "show", "zmcli ldf node show <name>", "Show one node.", nullptr, OPTS(opt_ldf_node), "zmcli ldf node show --ldf=examples/body.ldf --node=Master",
       nullptr, READ_LOCAL),
    GROUP("ldf", "frame", nullptr, "zmcli ldf frame <list|show> [options]", "Inspect the frames of an LDF.", "list or show", OPTS(opt_ldf_frame),
          "zmcli ldf frame list --ldf=examples/body.ldf --type=unconditional", nullptr),
    OP("ldf", "frame", "list", "zmcli ldf frame list [--type=<type>]", "List the frames of an LDF.", nullptr, OPTS(opt_ldf_frame),
       "zmcli ldf frame list --ldf=examples/body.ldf --type=unconditional --format=json", nullptr, READ_LOCAL),
    OP("ldf", "frame", "show", "zmcli ldf frame show <name>", "Show one frame with its signals.", nullptr, OPTS(opt_ldf_frame),
       "zmcli ldf frame show --ldf=examples/body.ldf --frame=DoorStatus", nullptr, READ_LOCAL),
    GROUP("ldf", "signal", nullptr, "zmcli ldf signal <list|show> [options]", "Inspect the signals of an LDF.", "list or show",
          OPTS(opt_ldf_signal), "zmcli ldf signal list --ldf=examples/body.ldf", nullptr),
    OP("ldf", "signal", "list", "zmcli ldf signal list --ldf=examples/body.ldf", "List the signals of an LDF.", nullptr, OPTS(opt_ldf_signal),
       "zmcli ldf signal list --ldf=examples/body.ldf --format=json", nullptr, READ_LOCAL),
    OP("ldf", "signal", "show", "zmcli ldf signal show <name>", "Show one signal.", nullptr, OPTS(opt_ldf_signal),
       "zmcli ldf signal show --ldf=examples/body.ldf --signal=DoorOpen", nullptr, READ_LOCAL),
    GROUP("ldf", "schedule", nullptr, "zmcli ldf schedule <list|show|activate|deactivate> [options]",
          "Inspect LDF schedules and run them on a daemon LIN master.", "list, show, activate, or deactivate", OPTS(opt_ldf_schedule),
          "zmcli ldf schedule activate NormalTable --ldf=examples/body.ldf --channel=10357/3", nullptr),
    OP("ldf", "schedule", "list", "zmcli ldf schedule list", "List the schedule tables of an LDF.", nullptr, OPTS(opt_ldf_schedule),
       "zmcli ldf schedule list --ldf=examples/body.ldf --format=json", nullptr, READ_LOCAL),
    OP("ldf", "schedule", "show", "zmcli ldf schedule show <name>", "Show one schedule table.", nullptr, OPTS(opt_ldf_schedule),
       "zmcli ldf schedule show --ldf=examples/body.ldf --schedule=NormalTable", nullptr, READ_LOCAL),
    OP("ldf", "schedule", "activate", "zmcli ldf schedule activate <name> --channel=<spec>",
       "Load a schedule table into the daemon's LIN master schedule and start it.", nullptr, OPTS(opt_ldf_schedule),
       "zmcli ldf schedule activate NormalTable --ldf=examples/body.ldf --channel=10357/3", "The channel must be open in the daemon as a LIN master.", BUS_DAEMON),
    OP("ldf", "schedule", "deactivate", "zmcli ldf schedule deactivate --channel=<spec>", "Stop the daemon's LIN master schedule.", nullptr,
       OPTS(opt_ldf_schedule), "zmcli ldf schedule deactivate --channel=10357/3", kDaemonNote, BUS_DAEMON),
    OP("a2l", "load", nullptr, "zmcli a2l load --file=<path> [--name=<name>]", "Register an A2L file.", nullptr, OPTS(opt_typed_load),
       "zmcli a2l load --file=examples/ecu.a2l --name=ecu", nullptr, FILE_LOCAL),
    OP("a2l", "info", nullptr, "zmcli a2l info [--database=<name|file>]", "Summarise an A2L.", nullptr, OPTS(opt_a2l_select),
       "zmcli a2l info --database=examples/ecu.a2l --format=json", nullptr, READ_LOCAL),
    GROUP("a2l", "measurement", nullptr, "zmcli a2l measurement <list|show> [options]", "Inspect A2L measurements.", "list or show",
          OPTS(opt_a2l_symbol), "zmcli a2l measurement list Engine --file=examples/ecu.a2l", nullptr),
    OP("a2l", "measurement", "list", "zmcli a2l measurement list [filter] [--module=<name>]", "List A2L measurements.", "Optional name filter.",
       OPTS(opt_a2l_symbol), "zmcli a2l measurement list Engine --file=examples/ecu.a2l --format=json", nullptr, READ_LOCAL),
    OP("a2l", "measurement", "show", "zmcli a2l measurement show <name> [--module=<name>]", "Show one A2L measurement.", nullptr,
       OPTS(opt_a2l_symbol), "zmcli a2l measurement show EngineSpeed --file=examples/ecu.a2l", nullptr, READ_LOCAL),
    GROUP("a2l", "characteristic", nullptr, "zmcli a2l characteristic <list|show> [options]", "Inspect A2L characteristics.", "list or show",
          OPTS(opt_a2l_symbol), "zmcli a2l characteristic list Idle --file=examples/ecu.a2l", nullptr),
    OP("a2l", "characteristic", "list", "zmcli a2l characteristic list [filter] [--module=<name>]", "List A2L characteristics.",
       "Optional name filter.", OPTS(opt_a2l_symbol), "zmcli a2l characteristic list Idle --file=examples/ecu.a2l --format=json", nullptr, READ_LOCAL),
    OP("a2l", "characteristic", "show", "zmcli a2l characteristic show <name> [--module=<name>]", "Show one A2L characteristic.", nullptr,
       OPTS(opt_a2l_symbol), "zmcli a2l characteristic show IdleSpeed --file=examples/ecu.a2l", nullptr, READ_LOCAL),
    OP("logging", "start", nullptr, "zmcli logging start --channel=<spec[,spec...]> --output=<path> [--format=<asc|blf>] [options]",
       "Record CAN traffic to an ASC or BLF file.", nullptr, OPTS(opt_logging_start),
       "zmcli logging start --channel=10356/0 --output=trace.blf --format=blf --duration=2", nullptr, FILE_DAEMON_REST),
    OP("logging", "stop", nullptr, "zmcli logging stop [--channel=<spec>] [--hardware]", "Stop host or on-device recording.", nullptr,
       OPTS(opt_logging_stop), "zmcli logging stop --channel=10356/0 --hardware",
       "Without --hardware only the daemon stops host logging; standalone logging ends with Ctrl+C or --duration.", BUS_DAEMON_REST),
    OP("logging", "status", nullptr, "zmcli logging status [--channel=<spec>]", "Show host and device recording state.", nullptr,
       OPTS(opt_optional_channel), "zmcli logging status --format=json", nullptr, READ_DAEMON_REST),
    OP("replay", "start", nullptr, "zmcli replay start --channel=<spec[,spec...]> --file=<ASC|BLF-path> [options]",
       "Replay a recorded log onto channels.", nullptr, OPTS(opt_replay_start),
       "zmcli replay start --channel=10356/0 --file=examples/body.asc --speed=2", "Standalone replay runs until the file ends or Ctrl+C.",
       BUS_DAEMON_REST),
    OP("replay", "stop", nullptr, "zmcli replay stop", "Stop the daemon's replay.", nullptr, NO_OPTS, "zmcli replay stop", kDaemonNote,
       BUS_DAEMON_REST),
    OP("replay", "status", nullptr, "zmcli replay status [--channel=<spec>]", "Show host and device replay state.", nullptr,
       OPTS(opt_optional_channel), "zmcli replay status --format=json", nullptr, READ_DAEMON_REST),
    GROUP("offline", "logging", nullptr, "zmcli offline logging <start|stop|status> --channel=<spec> [options]",
          "Record traffic on the device storage.", "start, stop, or status", OPTS(opt_offline_logging),
          "zmcli offline logging start --channel=10356/0 --output=trace.blf", "Generation-2.5 devices only."),
    OP("offline", "logging", "start", "zmcli offline logging start --channel=<spec> --output=<name> [options]",
       "Start recording on the device storage.", nullptr, OPTS(opt_offline_logging),
       "zmcli offline logging start --channel=10356/0 --output=trace.blf --duration=1",
       "Generation-2.5 devices only. Runs in the foreground and holds the device until Ctrl+C or --duration ends the "
       "recording; meanwhile other processes see the device busy.", BUS_DAEMON),
    OP("offline", "logging", "stop", "zmcli offline logging stop --channel=<spec>", "Stop recording on the device storage.", nullptr,
       OPTS(opt_offline_logging), "zmcli offline logging stop --channel=10356/0", nullptr, BUS_DAEMON),
    OP("offline", "logging", "status", "zmcli offline logging status [--channel=<spec>]", "Show device recording state.", nullptr,
       OPTS(opt_offline_logging), "zmcli offline logging status --format=json", nullptr, READ_DAEMON),
    GROUP("offline", "replay", nullptr, "zmcli offline replay <start|stop|status> --channel=<spec> [options]",
          "Replay a file from the device storage.", "start, stop, or status", OPTS(opt_offline_replay),
          "zmcli offline replay start --channel=10356/0 --file=trace.blf", "Generation-2.5 devices only."),
    OP("offline", "replay", "start", "zmcli offline replay start --channel=<spec> --file=<name> [--loop]",
       "Start replaying a stored file on the device.", nullptr, OPTS(opt_offline_replay),
       "zmcli offline replay start --channel=10356/0 --file=trace.blf --loop", "Generation-2.5 devices only.", BUS_DAEMON),
    OP("offline", "replay", "stop", "zmcli offline replay stop --channel=<spec>", "Stop the device's replay.", nullptr,
       OPTS(opt_offline_replay), "zmcli offline replay stop --channel=10356/0", nullptr, BUS_DAEMON),
    OP("offline", "replay", "status", "zmcli offline replay status [--channel=<spec>]", "Show device replay state.", nullptr,
       OPTS(opt_offline_replay), "zmcli offline replay status --format=json", nullptr, READ_DAEMON),
    GROUP("offline", "config", nullptr, "zmcli offline config <save|load|clear> --channel=<spec> [--items=<list>]",
          "Keep channel configuration in the device storage.", "save, load, or clear", OPTS(opt_offline_config),
          "zmcli offline config save --channel=10356/0", nullptr),
    OP("offline", "config", "save", "zmcli offline config save --channel=<spec> [--items=<list>]", "Save configuration to the device storage.",
       nullptr, OPTS(opt_offline_config), "zmcli offline config save --channel=10356/0 --items=all", nullptr, BUS_DAEMON),
    OP("offline", "config", "load", "zmcli offline config load --channel=<spec> [--items=<list>]", "Load configuration from the device storage.",
       nullptr, OPTS(opt_offline_config), "zmcli offline config load --channel=10356/0", nullptr, BUS_DAEMON),
    OP("offline", "config", "clear", "zmcli offline config clear --channel=<spec> [--items=<list>]",
       "Clear configuration in the device storage.", nullptr, OPTS(opt_offline_config), "zmcli offline config clear --channel=10356/0",
       nullptr, BUS_DAEMON),
    OP("checksum", nullptr, nullptr, "zmcli checksum --file=<path> [--algo=<name|library>] [options]",
       "Calculate the checksum of an image file.", nullptr, OPTS(opt_checksum), "zmcli checksum --file=examples/app.hex --algo=crc32-ieee",
       "Use --self-test to print the check values of the built-in algorithms.", READ_LOCAL),
    OP("convert", nullptr, nullptr, "zmcli convert --input=<file> --output=<file> [--input-format=asc|blf] [--output-format=asc|blf]",
       "Convert a CAN, CAN FD and LIN log between ASC and BLF.", nullptr, OPTS(opt_convert),
       "zmcli convert --input=examples/body.asc --output=body.blf",
       "Formats follow the file extensions (.asc, .blf) unless given. The recording date is kept. Malformed input lines "
       "are skipped with a warning naming them; BLF input may hold zlib-compressed containers. --format=json prints "
       "the summary as JSON.", FILE_LOCAL),
    OP("daemon", "start", nullptr, "zmcli daemon start [--channel=<spec[,spec...]>] [options]", "Start the background daemon.", nullptr,
       OPTS(opt_daemon_start), "zmcli daemon start --channel=10356/0 --nbitrate=500 --dbitrate=2000",
       "The daemon listens on 127.0.0.1:4502 and keeps channels open between commands.", ADMIN_DAEMON),
    OP("daemon", "stop", nullptr, "zmcli daemon stop", "Stop the background daemon.", nullptr, NO_OPTS, "zmcli daemon stop",
       "Open channels are closed.", ADMIN_DAEMON),
    OP("daemon", "restart", nullptr, "zmcli daemon restart [--channel=<spec[,spec...]>] [options]", "Restart the background daemon.", nullptr,
       OPTS(opt_daemon_start), "zmcli daemon restart --channel=10356/0", nullptr, ADMIN_DAEMON),
    OP("daemon", "status", nullptr, "zmcli daemon status", "Show whether the daemon runs and what it holds open.", nullptr, NO_OPTS,
       "zmcli daemon status --format=json", nullptr, READ_DAEMON),
    OP("gateway", "start", nullptr, "zmcli gateway start --target=<IPv4> [options]", "Export the daemon's channels to a remote ZMAPI client.",
       nullptr, OPTS(opt_gateway_start), "zmcli gateway start --channel=10356/0 --target=192.168.1.20 --name=bench1",
       "Uses UDP ports 2502 and 3502; starts a daemon when none runs. The peer is known only by its source "
       "address and frames carry no token: use it on trusted links only.", ADMIN_DAEMON_REST),
    OP("gateway", "stop", nullptr, "zmcli gateway stop", "Stop the gateway.", nullptr, NO_OPTS, "zmcli gateway stop", nullptr, ADMIN_DAEMON_REST),
    OP("gateway", "status", nullptr, "zmcli gateway status", "Show the gateway and its sessions.", nullptr, NO_OPTS,
       "zmcli gateway status --format=json", nullptr, READ_DAEMON_REST),
    OP("socketcand", "start", nullptr, "zmcli socketcand start [--channel=<spec[,spec...]>] [options]",
       "Serve the daemon's channels to socketcand clients.", nullptr, OPTS(opt_socketcand_start),
       "zmcli socketcand start --channel=10356/0 --port=29600",
       "Clients open a bus by name (default zm<SN>p<port>, e.g. zm10356p0): raw mode receives every frame of the "
       "channel beside the daemon's other readers and sends confirmed frames; BCM mode's cyclic sends are the "
       "channel's transmit tasks and end with the connection. At most 16 connections; a client that opens no bus or "
       "leaves a message unfinished for 5 s, or sends a message over 4 KiB, is closed.", ADMIN_DAEMON),
    OP("socketcand", "stop", nullptr, "zmcli socketcand stop", "Stop the socketcand service.", nullptr, NO_OPTS,
       "zmcli socketcand stop", "Closes every client; their cyclic sends end.", ADMIN_DAEMON),
    OP("socketcand", "status", nullptr, "zmcli socketcand status", "Show the socketcand service and its clients.",
       nullptr, NO_OPTS, "zmcli socketcand status --format=json",
       "Per client: peer, bus, mode, frames in and out, drops and FD frames skipped for classic-only clients.", READ_DAEMON),
    OP("web", "start", nullptr, "zmcli web start [--listen=<host:port>] [options]", "Start the HTTP/WebSocket automation API in the daemon.",
       nullptr, OPTS(opt_web_start), "zmcli web start --listen=127.0.0.1:8080",
       "A non-loopback listen address requires --token and --allow-insecure-http. A request must arrive complete "
       "within 5 s (else 408); a WebSocket client must answer the pings sent every 5 s within 15 s (else it is "
       "dropped). web status shows these bounds and who is served.", ADMIN_DAEMON),
    OP("web", "stop", nullptr, "zmcli web stop", "Stop the Web service.", nullptr, NO_OPTS, "zmcli web stop", kDaemonNote, ADMIN_DAEMON),
    OP("web", "status", nullptr, "zmcli web status", "Show the Web service state.", nullptr, NO_OPTS, "zmcli web status --format=json",
       kDaemonNote, READ_DAEMON),
};
// The command count covers every row, group rows included. Code that wants only runnable commands
// has to skip rows whose group field is 1 or whose policy pointer is nullptr. As with the other
// counts, it is computed from sizeof and follows additions automatically.
const int g_command_count = static_cast<int>(sizeof g_commands / sizeof g_commands[0]);
// clang-format on
