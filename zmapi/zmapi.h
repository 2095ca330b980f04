/*
 * libzmapi - access library for the ZM family of USB bus analyzers.
 *
 * A flat C interface over fixed-layout records. The records travel unchanged
 * between the caller, the library's queues, the USB bulk stream and the UDP
 * remote transport, so their layout is part of the wire protocol: every
 * record is packed, little-endian, and its size is checked at compile time.
 */
#ifndef ZMAPI_H
#define ZMAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(ZMAPI_BUILD)
#define ZM_API __attribute__((visibility("default")))
#else
#define ZM_API
#endif

/* ---- Status codes ------------------------------------------------------ */

typedef uint32_t ZM_StatusTypeDef;

#define ZM_ERROR_OK            0x00000000u
#define ZM_ERROR_XMTFULL       0x00000001u
#define ZM_ERROR_OVERRUN       0x00000002u
#define ZM_ERROR_BUSLIGHT      0x00000004u
#define ZM_ERROR_BUSHEAVY      0x00000008u
#define ZM_ERROR_BUSOFF        0x00000010u
#define ZM_ERROR_QRCVEMPTY     0x00000020u
#define ZM_ERROR_QOVERRUN      0x00000040u
#define ZM_ERROR_QXMTFULL      0x00000080u
#define ZM_ERROR_REGTEST       0x00000100u
#define ZM_ERROR_NODRIVER      0x00000200u
#define ZM_ERROR_HWINUSE       0x00000400u
#define ZM_ERROR_NETINUSE      0x00000800u
#define ZM_ERROR_ILLHW         0x00001400u
#define ZM_ERROR_ILLNET        0x00001800u
#define ZM_ERROR_ILLCLIENT     0x00001C00u
#define ZM_ERROR_RESOURCE      0x00002000u
#define ZM_ERROR_ILLPARAMTYPE  0x00004000u
#define ZM_ERROR_ILLPARAMVAL   0x00008000u
#define ZM_ERROR_UNKNOWN       0x00010000u
#define ZM_ERROR_ILLDATA       0x00020000u
#define ZM_ERROR_BUSPASSIVE    0x00040000u
#define ZM_ERROR_ANYBUSERR     0x0004001Cu
#define ZM_ERROR_BUSTIMEOUT    0x00080000u
#define ZM_ERROR_ILLCONFIG     0x01000000u
#define ZM_ERROR_CAUTION       0x02000000u
#define ZM_ERROR_INITIALIZE    0x04000000u
#define ZM_ERROR_ILLOPERATION  0x08000000u

/* ---- Handles ----------------------------------------------------------- */

/* A channel handle points at the library's channel record; it is valid while
 * the record starts with ZM_CHANNEL_MAGIC. */
typedef void* ZM_ChannelHandle;
/* An auto-reset event owned by a channel, signalled when records are queued. */
typedef void* ZM_NotificationHandle;

#define ZM_CHANNEL_MAGIC 0x3579BDF1u

/* Firmware versions: bytes major, minor, patch, build in storage order;
 * compare the big-endian reading (major in the top byte). */
#define ZM_VERSION_BE(v) \
    ((((uint32_t)(v) & 0xFFu) << 24) | (((uint32_t)(v) & 0xFF00u) << 8) | \
     (((uint32_t)(v) >> 8) & 0xFF00u) | (((uint32_t)(v) >> 24) & 0xFFu))

#define ZM_LIBRARY_VERSION 0x010E002Au

/* ---- Capability bits --------------------------------------------------- */

#define ZM_CAP_LIN      0x0001u
#define ZM_CAP_CAN      0x0002u
#define ZM_CAP_CANFD    0x0004u
#define ZM_CAP_MODBUS   0x0010u
#define ZM_CAP_ETH      0x0020u
#define ZM_CAP_AIO      0x0100u
#define ZM_CAP_DIO      0x0200u
#define ZM_CAP_VIRTUAL  0x4000u
#define ZM_CAP_REMOTE   0x8000u

#define ZM_VENDOR_ID    0x0810u

#pragma pack(push, 1)

/* ---- Channel identity (108 bytes) -------------------------------------- */

typedef struct {
    char     name[64];  /* NUL-terminated display name */
    char     sn[16];    /* serial text, NUL-padded, unterminated at 16 chars */
    char     uid[12];   /* first 12 chars of the USB serial-number string */
    uint32_t version;   /* firmware version */
    uint16_t vid;
    uint16_t pid;
    uint16_t port;      /* channel index within the device, 0-based */
    uint16_t cap;       /* ZM_CAP_* */
    uint32_t ipv4;      /* network byte order; 0 for USB channels */
} ZM_ChannelInfoTypeDef;

/* ---- Messages ---------------------------------------------------------- */

/* Identifier word: a standard id is SID (bits 0-10); an extended id is stored
 * as (SID << 18) | EID, i.e. bits 0-10 hold id bits 18-28 and bits 11-28 hold
 * id bits 0-17. Use the helpers below rather than shifting by hand. */
typedef union {
    uint32_t value;
    struct {
        uint32_t SID : 11;
        uint32_t EID : 18;
        uint32_t reserved : 3;
    } bits;
} ZM_CanIdTypeDef;

typedef struct {
    uint32_t DLC : 4;
    uint32_t IDE : 1;      /* extended identifier */
    uint32_t RTR : 1;
    uint32_t BRS : 1;      /* bit-rate switch */
    uint32_t FDF : 1;      /* CAN FD frame */
    uint32_t reserved0 : 1;
    uint32_t SEQ : 8;      /* transmit sequence tag, set by the library */
    uint32_t ECHO_RX : 1;  /* also queue the transmit event as a received frame */
    uint32_t reserved1 : 14;
} ZM_CanCtrlBitsTypeDef;

typedef union {
    uint32_t value;
    ZM_CanCtrlBitsTypeDef tx;
    ZM_CanCtrlBitsTypeDef rx;
} ZM_CanCtrlTypeDef;

#define ZM_CAN_CTRL_IDE      (1u << 4)
#define ZM_CAN_CTRL_RTR      (1u << 5)
#define ZM_CAN_CTRL_BRS      (1u << 6)
#define ZM_CAN_CTRL_FDF      (1u << 7)
#define ZM_CAN_CTRL_SEQ_SHIFT 9
#define ZM_CAN_CTRL_SEQ_MASK (0xFFu << 9)
#define ZM_CAN_CTRL_ECHO_RX  (1u << 17)

typedef struct {
    ZM_CanIdTypeDef   id;
    ZM_CanCtrlTypeDef ctrl;
    uint8_t           payload[64];
} ZM_CanMessageTypeDef;

#define ZM_LIN_CTRL_DLC_MASK  0x0Fu
#define ZM_LIN_CTRL_DATA      0x10u  /* carries data bytes to publish */
#define ZM_LIN_CTRL_ENHANCED  0x80u  /* enhanced checksum */
#define ZM_LIN_FLAG_CHECKSUM_GIVEN 0x01u
#define ZM_LIN_ERR_SYNC_BREAK 0x80u

typedef struct {
    uint8_t id;           /* frame identifier */
    uint8_t reserved[3];
    uint8_t ctrl;         /* ZM_LIN_CTRL_* and the DLC in bits 0-3 */
    uint8_t flags;        /* bit 0 checksum given, bits 1-7 sequence tag */
    uint8_t err;          /* received: bits 1-6 error flags, bit 7 sync break */
    uint8_t checksum;
    uint8_t data[8];
} ZM_LinMessageTypeDef;

/* ---- The data record (96 bytes) ---------------------------------------- */

#define ZM_HEADER_SIZE   8
#define ZM_PAYLOAD_MAX   88

#define ZM_DATA_TYPE_LIN   1
#define ZM_DATA_TYPE_CAN   2
#define ZM_DATA_TYPE_CTRL  15
#define ZM_DATA_FLAG_ECHO  0x08u   /* within the type nibble */
#define ZM_DATA_TYPE_MASK  0x07u   /* record kind of an echo record */

#define ZM_TRAILER_SIZE  16
#define ZM_DEVICE_CHANNEL 127      /* group 7, nibble 15: the device itself */
#define ZM_HOST_SCHN      15

typedef struct {
    uint8_t  type : 4;     /* ZM_DATA_TYPE_*, bit 3 = ZM_DATA_FLAG_ECHO */
    uint8_t  trailer : 1;  /* a 16-byte time trailer follows the message */
    uint8_t  group : 3;    /* channel = group * 16 + channel nibble */
    uint8_t  dchn : 4;     /* destination channel nibble */
    uint8_t  schn : 4;     /* source channel nibble (15 from the host) */
    uint16_t len;          /* payload bytes: message, padding and trailer */
    uint32_t timestamp;    /* device time in microseconds, wraps */
    union {
        ZM_CanMessageTypeDef can;
        ZM_LinMessageTypeDef lin;
        uint8_t              data[ZM_PAYLOAD_MAX];
    } payload;
} ZM_DataTypeDef;

/* ---- Bit rates, modes, status ------------------------------------------ */

typedef struct {
    uint16_t nbitrate;     /* nominal, kbit/s */
    uint16_t dbitrate;     /* data phase, kbit/s */
    uint8_t  nsamplepos;
    uint8_t  dsamplepos;
    uint8_t  clockfreq;    /* MHz; 0 = device chooses the timing */
    uint8_t  reserved;
    uint16_t nbtr;         /* raw timing registers, used when clockfreq != 0 */
    uint16_t dbtr;
} ZM_BitrateTypeDef;

typedef uint16_t ZM_TerminalResistorTypeDef;
#define ZM_TERMINATION_AUTO 0u
#define ZM_TERMINATION_60   60u
#define ZM_TERMINATION_120  120u
#define ZM_TERMINATION_OFF  0xFFFFu

typedef uint16_t ZM_CanModeTypeDef;
#define ZM_CAN_MODE_NORMAL        0u
#define ZM_CAN_MODE_LOOPBACK      2u
#define ZM_CAN_MODE_LISTEN_ONLY   3u
#define ZM_CAN_MODE_CONFIG        4u
#define ZM_CAN_MODE_EXT_LOOPBACK  5u
#define ZM_CAN_MODE_CLASSIC       6u

typedef uint16_t ZM_LinModeTypeDef;
#define ZM_LIN_MODE_OFF          0u
#define ZM_LIN_MODE_SLAVE        1u
#define ZM_LIN_MODE_LOOPBACK     2u
#define ZM_LIN_MODE_LISTEN_ONLY  3u
#define ZM_LIN_MODE_MASTER       8u

/* Mode flag: the device sends no transmit events for this channel. */
#define ZM_MODE_NO_TX_EVENTS 0x20u

typedef struct {
    uint8_t busoff;
    uint8_t config_fault;
    uint8_t txbp;    /* LIN: bus error */
    uint8_t rxbp;    /* LIN: configuration fault */
    uint8_t txwarn;
    uint8_t rxwarn;
    uint8_t tec;
    uint8_t rec;
} ZM_CanStatusInfoTypeDef;

/* ---- Records passed to the device unchanged ----------------------------- */

typedef struct { uint8_t raw[32]; }  ZM_RxFilterTypeDef;
typedef struct { uint8_t raw[128]; } ZM_TxTaskTypeDef;
typedef struct { uint8_t raw[16]; }  ZM_MessageRouteTypeDef;
typedef struct { uint8_t raw[96]; }  ZM_LogConfigTypeDef;
typedef struct { uint8_t raw[88]; }  ZM_ReplayConfigTypeDef;
typedef struct { uint8_t raw[16]; }  ZM_LinProtocolTypeDef;

#define ZM_MAX_FILTERS 32
#define ZM_MAX_TASKS   64
#define ZM_MAX_ROUTES  64

typedef struct {
    uint8_t  version;          /* must be 1 */
    uint8_t  mode;             /* 0 passive, 1 active */
    uint8_t  confirmations;    /* raised to 3 when lower */
    uint8_t  reserved0;
    uint16_t passive_time_ms;
    uint16_t probe_timeout_ms; /* 0 = 50 */
    ZM_CanMessageTypeDef probe; /* id 0 = 0x6A5 standard, DLC 0 = 8 */
    uint8_t  reserved1[16];
} ZM_AutosetConfigTypeDef;

/* ---- PTP and device storage records ------------------------------------ */

/* PTP time record exchanged with the device (control 0xD5 / 0xC5, index 255). */
typedef struct {
    uint64_t time_ns;   /* nanoseconds */
    uint32_t trigger;   /* the device's trigger counter */
    uint32_t reserved;
} ZM_PtpTimeTypeDef;

/* Device storage: this version of the library answers these calls without
 * touching the device. */
typedef struct {
    char     name[256];
    uint64_t size;
    uint32_t attributes;
    uint32_t mtime;     /* seconds since 1970 */
} ZM_FileInfoTypeDef;

typedef struct {
    char     label[32];
    uint64_t total_bytes;
    uint64_t free_bytes;
    uint32_t flags;
    uint32_t reserved;
} ZM_VolumeInfoTypeDef;

/* ---- Remote sessions ---------------------------------------------------- */

/* A caller's claim: size 96, version 1; lease 0 = 10,000 ms, else
 * 3,000-60,000; heartbeat 0 = half the lease (at most 2,000), else 100 to
 * half the lease (100-5,000 with a defaulted lease). */
typedef struct {
    uint32_t size;
    uint32_t version;
    uint32_t lease_ms;
    uint32_t heartbeat_ms;
    uint32_t reserved0;      /* must be 0 */
    char     owner[28];
    uint16_t client_word;    /* forwarded to the server unchanged */
    uint8_t  client_byte;    /* forwarded to the server unchanged */
    uint8_t  reserved1[45];
} ZM_RemoteSessionRequestTypeDef;

/* The request as it travels to the server. */
typedef struct {
    uint32_t size;           /* 96 */
    uint32_t version;        /* 1 */
    uint32_t lease_ms;
    uint32_t heartbeat_ms;
    uint32_t reserved0;
    uint32_t token[4];
    char     owner[28];
    uint16_t client_word;
    uint8_t  client_byte;
    uint8_t  reserved1[29];
} ZM_RemoteSessionWireRequest;

#define ZM_SESSION_AVAILABLE 1u
#define ZM_SESSION_CLAIMED   2u
#define ZM_SESSION_FAULTED   4u

typedef struct {
    uint32_t size;           /* the caller presets 120 */
    uint32_t version;        /* the caller presets 1 */
    uint32_t limit;          /* server limit value */
    uint32_t state;          /* ZM_SESSION_* */
    uint32_t status;         /* failure code of this exchange */
    uint32_t claimed_channels;
    uint32_t lease_left_ms;  /* 0 expired, 0xFFFFFFFF too large */
    uint32_t generation;     /* configuration generation of the exported channels */
    uint32_t token[4];
    uint32_t owner_ipv4;
    uint8_t  claimed_flag;   /* 2 when claimed */
    uint8_t  reserved0[3];
    char     owner[32];
    uint8_t  reserved1[32];
} ZM_RemoteSessionInfoTypeDef;

#pragma pack(pop)

/* DLC code to byte count; the same table maps the channel-count nibble of a
 * product id. */
static const uint8_t ZM_DLC_LENGTHS[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

/* ---- Identifier helpers -------------------------------------------------- */

static inline uint32_t ZM_CanIdEncode(uint32_t id, int extended) {
    return extended ? (((id >> 18) & 0x7FFu) | ((id & 0x3FFFFu) << 11)) : (id & 0x7FFu);
}
static inline uint32_t ZM_CanIdDecode(uint32_t raw, int extended) {
    return extended ? (((raw & 0x7FFu) << 18) | ((raw >> 11) & 0x3FFFFu)) : (raw & 0x7FFu);
}
/* Bytes a CAN message occupies inside the payload: 8 + data, rounded to 4. */
static inline uint16_t ZM_CanMessageSize(uint32_t dlc) {
    return (uint16_t)((8u + ZM_DLC_LENGTHS[dlc & 0xFu] + 3u) & ~3u);
}

/* ---- Texts, version, traces --------------------------------------------- */

ZM_API char* ZM_GetErrorText(ZM_StatusTypeDef status, char* buffer, uint32_t length);
ZM_API char* ZM_GetDataText(const ZM_DataTypeDef* data, char* buffer, uint32_t length);
ZM_API uint32_t ZM_GetVersion(void);
ZM_API uint32_t ZM_GetLogLevel(void);
ZM_API void ZM_SetLogLevel(uint32_t level);
ZM_API void ZM_SetThreadPriority(int32_t priority);

/* ---- Lifecycle and enumeration ------------------------------------------ */

typedef void* ZM_DeviceHandle;   /* the channel handle doubles as device reference */
typedef void* ZM_FileHandle;

#define ZM_STAT_TXQ_MAXSIZE_BYTE 15
#define ZM_SHARED_SLOT 24
#define ZM_MAX_PORTS   25

ZM_API ZM_StatusTypeDef ZM_Init(void);
ZM_API ZM_StatusTypeDef ZM_UnInit(void);
/* count: in = capacity of infos, out = entries written. */
ZM_API ZM_StatusTypeDef ZM_Enumerate(ZM_ChannelInfoTypeDef* infos, int32_t* count);
ZM_API ZM_StatusTypeDef ZM_EnumerateByCap(ZM_ChannelInfoTypeDef* infos, int32_t* count, uint16_t capmask);
ZM_API ZM_StatusTypeDef ZM_GetChannelInfo(ZM_ChannelHandle handle, ZM_ChannelInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_GetDevice(ZM_ChannelHandle handle, ZM_DeviceHandle* device);
ZM_API ZM_ChannelHandle ZM_OpenCan(int32_t index);

/* ---- Open, close and configuration --------------------------------------- */

ZM_API ZM_StatusTypeDef ZM_OpenEx(ZM_ChannelHandle* handle, const ZM_ChannelInfoTypeDef* info, uint16_t mode,
                                  ZM_TerminalResistorTypeDef termination, const ZM_BitrateTypeDef* bitrate,
                                  const ZM_RxFilterTypeDef* filters, int32_t nfilters);
ZM_API ZM_StatusTypeDef ZM_Close(ZM_ChannelHandle handle);

ZM_API ZM_StatusTypeDef ZM_SetMode(ZM_ChannelHandle handle, uint16_t mode);
ZM_API ZM_StatusTypeDef ZM_SetCanMode(ZM_ChannelHandle handle, ZM_CanModeTypeDef mode);
ZM_API ZM_StatusTypeDef ZM_SetLinMode(ZM_ChannelHandle handle, ZM_LinModeTypeDef mode);
ZM_API ZM_StatusTypeDef ZM_GetCanMode(ZM_ChannelHandle handle, ZM_CanModeTypeDef* mode);
ZM_API ZM_StatusTypeDef ZM_SetBitrate(ZM_ChannelHandle handle, const ZM_BitrateTypeDef* bitrate);
ZM_API ZM_StatusTypeDef ZM_SetLinBitrate(ZM_ChannelHandle handle, uint16_t bitrate);
ZM_API ZM_StatusTypeDef ZM_SetEthSpeed(ZM_ChannelHandle handle, uint16_t speed);
ZM_API ZM_StatusTypeDef ZM_GetBitrate(ZM_ChannelHandle handle, ZM_BitrateTypeDef* bitrate);
ZM_API ZM_StatusTypeDef ZM_SetTerminalRegister(ZM_ChannelHandle handle, ZM_TerminalResistorTypeDef value);
ZM_API ZM_StatusTypeDef ZM_GetTerminalRegister(ZM_ChannelHandle handle, ZM_TerminalResistorTypeDef* value);
ZM_API ZM_StatusTypeDef ZM_SetLinVoltage(ZM_ChannelHandle handle, uint16_t value);
ZM_API ZM_StatusTypeDef ZM_GetLinVoltage(ZM_ChannelHandle handle, uint16_t* value);
ZM_API ZM_StatusTypeDef ZM_SetLinProtocol(ZM_ChannelHandle handle, const ZM_LinProtocolTypeDef* protocol);
ZM_API ZM_StatusTypeDef ZM_GetLinProtocol(ZM_ChannelHandle handle, ZM_LinProtocolTypeDef* protocol);
ZM_API ZM_StatusTypeDef ZM_SetRxFilters(ZM_ChannelHandle handle, const ZM_RxFilterTypeDef* filters, int32_t count);
ZM_API ZM_StatusTypeDef ZM_GetRxFilters(ZM_ChannelHandle handle, ZM_RxFilterTypeDef* filters, int32_t count);
ZM_API ZM_StatusTypeDef ZM_SetTxTasks(ZM_ChannelHandle handle, const ZM_TxTaskTypeDef* tasks, int32_t count);
ZM_API ZM_StatusTypeDef ZM_GetTxTasks(ZM_ChannelHandle handle, ZM_TxTaskTypeDef* tasks, int32_t count);
ZM_API ZM_StatusTypeDef ZM_SetMsgRoutes(ZM_ChannelHandle handle, const ZM_MessageRouteTypeDef* routes, int32_t count);
ZM_API ZM_StatusTypeDef ZM_GetMsgRoutes(ZM_ChannelHandle handle, ZM_MessageRouteTypeDef* routes, int32_t count);
ZM_API ZM_StatusTypeDef ZM_SetLogging(ZM_ChannelHandle handle, const ZM_LogConfigTypeDef* config);
ZM_API ZM_StatusTypeDef ZM_GetLogging(ZM_ChannelHandle handle, ZM_LogConfigTypeDef* config);
ZM_API ZM_StatusTypeDef ZM_SetReplay(ZM_ChannelHandle handle, const ZM_ReplayConfigTypeDef* config);
ZM_API ZM_StatusTypeDef ZM_GetReplay(ZM_ChannelHandle handle, ZM_ReplayConfigTypeDef* config);
ZM_API ZM_StatusTypeDef ZM_LoadConfig(ZM_ChannelHandle handle, uint16_t slot);
ZM_API ZM_StatusTypeDef ZM_SaveConfig(ZM_ChannelHandle handle, uint16_t slot);
ZM_API ZM_StatusTypeDef ZM_ClearConfig(ZM_ChannelHandle handle, uint16_t slot);
ZM_API ZM_StatusTypeDef ZM_Activate(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_Deactivate(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_ClearBuffer(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_Reset(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_ResetDevice(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_RecoverBusOff(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_GetCanStatus(ZM_ChannelHandle handle, ZM_CanStatusInfoTypeDef* status);
ZM_API ZM_StatusTypeDef ZM_GetLinStatus(ZM_ChannelHandle handle, ZM_CanStatusInfoTypeDef* status);
ZM_API ZM_StatusTypeDef ZM_GetStatus(ZM_ChannelHandle handle, ZM_CanStatusInfoTypeDef* status);
ZM_API ZM_StatusTypeDef ZM_GetTimestamp(ZM_ChannelHandle handle, uint32_t* timestamp);
ZM_API ZM_StatusTypeDef ZM_Control(ZM_ChannelHandle handle, uint8_t code, uint16_t value, uint16_t index, void* data,
                                   uint16_t length);
ZM_API ZM_StatusTypeDef ZM_SetBuffer(ZM_ChannelHandle handle, uint16_t index, uint16_t mode);
ZM_API ZM_StatusTypeDef ZM_CancelWrite(ZM_ChannelHandle handle);
ZM_API ZM_StatusTypeDef ZM_SetSleepStatus(ZM_ChannelHandle handle, uint32_t status);
ZM_API ZM_StatusTypeDef ZM_GetSleepStatus(ZM_ChannelHandle handle, uint32_t* status);

ZM_API ZM_StatusTypeDef ZM_OpenFile(ZM_DeviceHandle device, const char* path, uint32_t mode, ZM_FileHandle* file);
ZM_API ZM_StatusTypeDef ZM_CloseFile(ZM_DeviceHandle device, ZM_FileHandle file);
ZM_API ZM_StatusTypeDef ZM_CopyFile(ZM_DeviceHandle device, const char* from, const char* to);
ZM_API ZM_StatusTypeDef ZM_MoveFile(ZM_DeviceHandle device, const char* from, const char* to);
ZM_API ZM_StatusTypeDef ZM_RemoveFile(ZM_DeviceHandle device, const char* path);
ZM_API ZM_StatusTypeDef ZM_MakeDirectory(ZM_DeviceHandle device, const char* path);
ZM_API ZM_StatusTypeDef ZM_GetFileInfo(ZM_DeviceHandle device, const char* path, ZM_FileInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_LinkDiskImage(ZM_DeviceHandle device, const char* path);
ZM_API ZM_StatusTypeDef ZM_GetVolumeInfo(ZM_DeviceHandle device, ZM_VolumeInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_OpenDiskImage(ZM_DeviceHandle device, const char* path);
ZM_API ZM_StatusTypeDef ZM_LoadDefaultControl(ZM_DeviceHandle device);
ZM_API ZM_StatusTypeDef ZM_SaveDefaultControl(ZM_DeviceHandle device);
ZM_API ZM_StatusTypeDef ZM_ClearDefaultControl(ZM_DeviceHandle device);

/* ---- Frame read and write, notifications --------------------------------- */

ZM_API ZM_StatusTypeDef ZM_Read(ZM_ChannelHandle handle, ZM_DataTypeDef* data);
ZM_API ZM_StatusTypeDef ZM_ReadCanMessage(ZM_ChannelHandle handle, ZM_CanMessageTypeDef* msg, int32_t* channel,
                                          uint32_t* timestamp);
ZM_API ZM_StatusTypeDef ZM_ReadLinMessage(ZM_ChannelHandle handle, ZM_LinMessageTypeDef* msg, int32_t* channel,
                                          uint32_t* timestamp);
/* count: in = capacity, out = records read. timeout in ms; negative waits without limit. */
ZM_API ZM_StatusTypeDef ZM_ReadMultiple(ZM_ChannelHandle handle, ZM_DataTypeDef* data, int32_t* count,
                                        int32_t timeout);
ZM_API ZM_StatusTypeDef ZM_ReadMultipleCanMessage(ZM_ChannelHandle handle, ZM_CanMessageTypeDef* msgs,
                                                  int32_t* count, int32_t timeout, int32_t* channels,
                                                  uint32_t* timestamps);
/* timeout != 0: wait for the transmit event and store the device's send time. */
ZM_API ZM_StatusTypeDef ZM_Write(ZM_ChannelHandle handle, const ZM_DataTypeDef* data, int32_t timeout,
                                 uint32_t* timestamp);
ZM_API ZM_StatusTypeDef ZM_WriteCanMessage(ZM_ChannelHandle handle, const ZM_CanMessageTypeDef* msg, int32_t channel,
                                           int32_t timeout, uint32_t* timestamp);
ZM_API ZM_StatusTypeDef ZM_WriteLinMessage(ZM_ChannelHandle handle, const ZM_LinMessageTypeDef* msg, int32_t channel,
                                           int32_t timeout, uint32_t* timestamp);
ZM_API ZM_StatusTypeDef ZM_WriteNoBuffer(ZM_ChannelHandle handle, const void* bytes, int32_t length);
ZM_API ZM_StatusTypeDef ZM_WriteMultiple(ZM_ChannelHandle handle, const ZM_DataTypeDef* data, int32_t* count,
                                         int32_t timeout, uint32_t* timestamps);
ZM_API ZM_StatusTypeDef ZM_WriteMultipleCanMessage(ZM_ChannelHandle handle, const ZM_CanMessageTypeDef* msgs,
                                                   int32_t* count, int32_t channel, int32_t timeout,
                                                   uint32_t* timestamps);
ZM_API ZM_StatusTypeDef ZM_GetNotification(ZM_ChannelHandle handle, ZM_NotificationHandle* event);
/* Index of a signalled event, -1 on timeout, -2 on failure. */
ZM_API int32_t ZM_WaitForNotifications(const ZM_NotificationHandle* events, int32_t count, int32_t timeout);
ZM_API ZM_StatusTypeDef ZM_MapTimestamp(ZM_ChannelHandle handle, uint32_t timestamp, uint64_t* host_us);

/* ---- PTP time ------------------------------------------------------------- */

ZM_API ZM_StatusTypeDef ZM_SetPtpMode(ZM_ChannelHandle handle, uint16_t mode);
ZM_API ZM_StatusTypeDef ZM_SetPtpTime(ZM_ChannelHandle handle, uint64_t time_ns);
ZM_API ZM_StatusTypeDef ZM_GetPtpTime(ZM_ChannelHandle handle, uint64_t* time_ns);
ZM_API uint64_t ZM_GetHostPtpTime(void);
ZM_API ZM_StatusTypeDef ZM_GetDataPtpTimestamp(ZM_ChannelHandle handle, const ZM_DataTypeDef* data, uint64_t* time_ns);
ZM_API ZM_StatusTypeDef ZM_SyncPtpTimes(const ZM_ChannelHandle* handles, int32_t count);

/* ---- Remote channels and sessions -------------------------------------- */

typedef struct ZM_RemoteSession_t* ZM_RemoteSessionHandle;

/* ipv4: dotted quad, or null for 127.0.0.1. */
ZM_API ZM_StatusTypeDef ZM_EnumerateRemote(ZM_ChannelInfoTypeDef* infos, int32_t* count, const char* ipv4,
                                           int32_t timeout);
/* Opens a remote (or virtual) channel at ipv4 (null: the entry's own
 * address) with the channel's settings left as they are. */
ZM_API ZM_ChannelHandle ZM_OpenRemote(const char* ipv4, const ZM_ChannelInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_QueryRemoteSession(const char* ipv4, int32_t timeout, ZM_RemoteSessionInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_ClaimRemoteSession(ZM_RemoteSessionHandle* session, const char* ipv4,
                                              const ZM_RemoteSessionRequestTypeDef* request,
                                              ZM_RemoteSessionInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_GetRemoteSessionInfo(ZM_RemoteSessionHandle session, ZM_RemoteSessionInfoTypeDef* info);
ZM_API ZM_StatusTypeDef ZM_ReleaseRemoteSession(ZM_RemoteSessionHandle session);

/* ---- Hardware ISO-TP configuration ---------------------------------------- */

/* The record keeps its wire layout on every build: the callback and user
 * value at 24/28 are 32-bit fields, sent zeroed; a host pointer never lives
 * in the record. zmcli's software transport shares this record. */
#define ZM_ISOTP_CONFIG_DEFINED 1
#pragma pack(push, 1)
typedef struct {
    uint8_t version;          /* 1 */
    uint8_t mode;             /* 0 tester, 1 ECU, 2/3 the same with extended addressing */
    uint16_t tester_timeout_a;
    uint16_t tester_timeout_b; /* flow control wait when sending as tester */
    uint16_t tester_timeout_c;
    uint16_t ecu_timeout_a;
    uint16_t ecu_timeout_b;    /* flow control wait when sending as ECU */
    uint16_t ecu_timeout_c;
    uint8_t stmin;             /* ISO-TP STmin code used when the receiver's flow control gives 0 */
    uint8_t block_size;        /* used when the receiver's flow control gives 0; 0 = no limit */
    uint8_t reserved0;
    uint8_t no_device_segmentation;
    uint8_t extended_address;  /* modes 2 and 3 */
    uint8_t padding_enabled;   /* pad frames to 8 bytes */
    uint8_t padding_byte;
    uint8_t escape_forms;      /* long single frames and messages above 4095 bytes */
    uint8_t accept_functional; /* also read requests to 0x7DF */
    uint8_t reserved1;
    uint32_t progress_callback; /* zeroed on the wire */
    uint32_t user_value;        /* zeroed on the wire */
    ZM_DataTypeDef templates[2]; /* frames sent, frames received */
} ZM_IsotpConfigTypeDef;
#pragma pack(pop)

/* The device form (control 0xC6, 224 bytes) is this record with the fields
 * at 24/28 zeroed, a timeout B of 0 sent as 5 ms, and byte 16 (reserved0)
 * set to ZM_ISOTP_DEVICE_SEGMENTATION_ON while the device segments the
 * frames that follow; the library sends it again with byte 16 cleared after
 * the transfer. The simulator reads the same byte. */
#define ZM_ISOTP_DEVICE_SEGMENTATION_ON 1u

/* Device statistics after a hardware transfer (statistic ids 161-170). */
#define ZM_STAT_ISOTP_SF_TX           161
#define ZM_STAT_ISOTP_FF_TX           162
#define ZM_STAT_ISOTP_CF_TX           163
#define ZM_STAT_ISOTP_FC00_RX         164
#define ZM_STAT_ISOTP_FC01_RX         165
#define ZM_STAT_ISOTP_FC02_RX         166
#define ZM_STAT_ISOTP_P2TIMEOUT       167
#define ZM_STAT_ISOTP_FF2CF_DELAY     168
#define ZM_STAT_ISOTP_MAX_CF2CF_DELAY 169
#define ZM_STAT_ISOTP_MIN_CF2CF_DELAY 170

/* Progress of one transfer: payload bytes sent or accepted so far. */
typedef struct {
    uint32_t done;
    uint32_t total;
} ZM_IsotpProgressTypeDef;
typedef void (*ZM_IsotpProgressCallback)(const ZM_IsotpProgressTypeDef* context, void* user);

/* The record's fields at 24/28 cannot hold a host pointer: the progress
 * callback and its user value are registered here, by the record's address,
 * and apply to every ISO-TP call made with that record (callback null
 * removes them). */
ZM_API ZM_StatusTypeDef ZM_SetIsotpProgressCallback(const ZM_IsotpConfigTypeDef* config,
                                                    ZM_IsotpProgressCallback callback, void* user);

/* Sends one message. Single frames go out with ZM_Write and the caller's
 * timeout; longer messages are segmented by the device on firmware newer
 * than 2.4.11.255 (unless no_device_segmentation), else in software with
 * flow control. Messages above 4095 bytes need escape_forms. Overflow flow
 * control: ZM_ERROR_ILLCLIENT; no flow control in time: ZM_ERROR_BUSTIMEOUT. */
ZM_API ZM_StatusTypeDef ZM_WriteIsotp(ZM_ChannelHandle handle, const uint8_t* data, uint32_t length, int32_t timeout,
                                      const ZM_IsotpConfigTypeDef* config);
/* Receives one message into data (capacity *length). A message longer than
 * the capacity is refused with an overflow flow control and
 * ZM_ERROR_QOVERRUN, *length = its announced length, nothing written past
 * the capacity. A repeated consecutive frame is skipped; a missing one ends
 * the call with ZM_ERROR_ILLDATA (*length = bytes kept); a new first or
 * single frame restarts the transfer. timeout: one overall deadline in ms
 * (negative: none). Works on every transport, virtual and remote channels
 * included. */
ZM_API ZM_StatusTypeDef ZM_ReadIsotp(ZM_ChannelHandle handle, uint8_t* data, uint32_t* length, int32_t timeout,
                                     const ZM_IsotpConfigTypeDef* config);
/* Gap in microseconds of an ISO-TP STmin code (0x7F and reserved codes: 127 ms). */
ZM_API uint32_t ZM_IsotpStminMicroseconds(uint8_t code);

/* ---- Autoset (bit timing detection) -------------------------------------- */

/* Channel mode of an active autoset probe: the device sends each probe frame
 * once, and it counts as sent only when another node acknowledged it. */
#define ZM_CAN_MODE_AUTOSET_PROBE 16u

/* Called after every probe with the bit rate tried, the termination (120) and
 * the evidence: frames counted (passive) or acknowledgements (active).
 * Non-zero stops the search. */
typedef int32_t (*ZM_AutosetCallback)(const ZM_BitrateTypeDef* bitrate, uint16_t termination, int32_t evidence,
                                      void* user);

/* The channel must not be open. config may be null (defaults: passive, 3
 * confirmations, probe 0x6A5 with 8 zero bytes, 50 ms probe timeout).
 * Found: ZM_ERROR_OK, *bitrate and *termination (120). Nothing found, or
 * stopped by the callback: ZM_ERROR_INITIALIZE. The channel held here or by
 * another process: ZM_ERROR_HWINUSE. */
ZM_API ZM_StatusTypeDef ZM_AutosetEx(const ZM_ChannelInfoTypeDef* info, ZM_BitrateTypeDef* bitrate,
                                     uint16_t* termination, const ZM_AutosetConfigTypeDef* config,
                                     ZM_AutosetCallback callback, void* user);
ZM_API ZM_StatusTypeDef ZM_Autoset(const ZM_ChannelInfoTypeDef* info, ZM_BitrateTypeDef* bitrate,
                                   uint16_t* termination, ZM_AutosetCallback callback, void* user);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(ZM_RemoteSessionRequestTypeDef) == 96, "session request");
static_assert(offsetof(ZM_RemoteSessionRequestTypeDef, owner) == 20, "session request owner");
static_assert(offsetof(ZM_RemoteSessionRequestTypeDef, client_word) == 48, "session request client word");
static_assert(offsetof(ZM_RemoteSessionRequestTypeDef, client_byte) == 50, "session request client byte");
static_assert(sizeof(ZM_RemoteSessionWireRequest) == 96, "session wire request");
static_assert(offsetof(ZM_RemoteSessionWireRequest, token) == 20, "session wire token");
static_assert(offsetof(ZM_RemoteSessionWireRequest, owner) == 36, "session wire owner");
static_assert(offsetof(ZM_RemoteSessionWireRequest, client_word) == 64, "session wire client word");
static_assert(offsetof(ZM_RemoteSessionWireRequest, client_byte) == 66, "session wire client byte");
static_assert(sizeof(ZM_RemoteSessionInfoTypeDef) == 120, "session info");
static_assert(offsetof(ZM_RemoteSessionInfoTypeDef, token) == 32, "session info token");
static_assert(offsetof(ZM_RemoteSessionInfoTypeDef, owner_ipv4) == 48, "session info owner address");
static_assert(offsetof(ZM_RemoteSessionInfoTypeDef, claimed_flag) == 52, "session info claimed flag");
static_assert(offsetof(ZM_RemoteSessionInfoTypeDef, owner) == 56, "session info owner");
static_assert(sizeof(ZM_ChannelInfoTypeDef) == 108, "channel info");
static_assert(offsetof(ZM_ChannelInfoTypeDef, sn) == 64, "channel info sn");
static_assert(offsetof(ZM_ChannelInfoTypeDef, uid) == 80, "channel info uid");
static_assert(offsetof(ZM_ChannelInfoTypeDef, version) == 92, "channel info version");
static_assert(offsetof(ZM_ChannelInfoTypeDef, vid) == 96, "channel info vid");
static_assert(offsetof(ZM_ChannelInfoTypeDef, pid) == 98, "channel info pid");
static_assert(offsetof(ZM_ChannelInfoTypeDef, port) == 100, "channel info port");
static_assert(offsetof(ZM_ChannelInfoTypeDef, cap) == 102, "channel info cap");
static_assert(offsetof(ZM_ChannelInfoTypeDef, ipv4) == 104, "channel info ipv4");
static_assert(sizeof(ZM_CanMessageTypeDef) == 72, "can message");
static_assert(offsetof(ZM_CanMessageTypeDef, payload) == 8, "can payload");
static_assert(sizeof(ZM_LinMessageTypeDef) == 16, "lin message");
static_assert(offsetof(ZM_LinMessageTypeDef, ctrl) == 4, "lin ctrl");
static_assert(offsetof(ZM_LinMessageTypeDef, checksum) == 7, "lin checksum");
static_assert(offsetof(ZM_LinMessageTypeDef, data) == 8, "lin data");
static_assert(sizeof(ZM_DataTypeDef) == 96, "data record");
static_assert(offsetof(ZM_DataTypeDef, len) == 2, "data len");
static_assert(offsetof(ZM_DataTypeDef, timestamp) == 4, "data timestamp");
static_assert(offsetof(ZM_DataTypeDef, payload) == ZM_HEADER_SIZE, "data payload");
static_assert(sizeof(ZM_BitrateTypeDef) == 12, "bitrate");
static_assert(offsetof(ZM_BitrateTypeDef, nbtr) == 8, "bitrate nbtr");
static_assert(sizeof(ZM_CanStatusInfoTypeDef) == 8, "status info");
static_assert(sizeof(ZM_RxFilterTypeDef) == 32, "filter");
static_assert(sizeof(ZM_TxTaskTypeDef) == 128, "task");
static_assert(sizeof(ZM_MessageRouteTypeDef) == 16, "route");
static_assert(sizeof(ZM_LogConfigTypeDef) == 96, "log config");
static_assert(sizeof(ZM_ReplayConfigTypeDef) == 88, "replay config");
static_assert(sizeof(ZM_LinProtocolTypeDef) == 16, "lin protocol");
static_assert(sizeof(ZM_IsotpConfigTypeDef) == 224, "ISO-TP configuration");
static_assert(offsetof(ZM_IsotpConfigTypeDef, ecu_timeout_b) == 10, "ISO-TP ECU timeout B");
static_assert(offsetof(ZM_IsotpConfigTypeDef, stmin) == 14, "ISO-TP STmin");
static_assert(offsetof(ZM_IsotpConfigTypeDef, no_device_segmentation) == 17, "ISO-TP device segmentation");
static_assert(offsetof(ZM_IsotpConfigTypeDef, padding_enabled) == 19, "ISO-TP padding");
static_assert(offsetof(ZM_IsotpConfigTypeDef, accept_functional) == 22, "ISO-TP functional");
static_assert(offsetof(ZM_IsotpConfigTypeDef, progress_callback) == 24, "ISO-TP callback");
static_assert(offsetof(ZM_IsotpConfigTypeDef, user_value) == 28, "ISO-TP user value");
static_assert(offsetof(ZM_IsotpConfigTypeDef, templates) == 32, "ISO-TP templates");
static_assert(sizeof(ZM_AutosetConfigTypeDef) == 96, "autoset config");
static_assert(offsetof(ZM_AutosetConfigTypeDef, probe) == 8, "autoset probe");
static_assert(sizeof(ZM_PtpTimeTypeDef) == 16, "ptp time");
static_assert(offsetof(ZM_PtpTimeTypeDef, trigger) == 8, "ptp trigger");
static_assert(sizeof(ZM_FileInfoTypeDef) == 272, "file info");
static_assert(sizeof(ZM_VolumeInfoTypeDef) == 56, "volume info");
#endif

#endif /* ZMAPI_H */
