"""Python binding of libzmapi (ctypes) and a python-can interface, `zmapi`."""
from ._layout import (CAP_CAN, CAP_CANFD, CAP_LIN, DLC_LENGTHS, CanMessage, CanStatusInfo, ChannelInfo, DataRecord,
                      can_id_decode, can_id_encode, dlc_for_length)
from .binding import (Channel, ChannelDescription, SelectorError, ZmapiError, enumerate, parse_selector, resolve,
                      status_text)

__all__ = ["CAP_CAN", "CAP_CANFD", "CAP_LIN", "DLC_LENGTHS", "CanMessage", "CanStatusInfo", "ChannelInfo",
           "DataRecord", "can_id_decode", "can_id_encode", "dlc_for_length", "Channel", "ChannelDescription",
           "SelectorError", "ZmapiError", "enumerate", "parse_selector", "resolve", "status_text"]
__version__ = "0.1.0"
