"""The API's exchange bodies and answers: a model per operation's body
(strict: the fields exactly, in range), its arguments for the service, and
an exchange's outcome as the HTTP status and JSON answer it stands for;
shared by the HTTP routes and the WebSocket."""

import re
from typing import Annotated, Literal

import pydantic

import pyvelk

from .core import DeviceUnavailable, Overloaded, Service
from .operations import OPERATIONS, RESULT_NAMES

MAX_BODY = 1 << 20

Byte = Annotated[int, pydantic.Field(ge=0, le=0xFF)]
Word = Annotated[int, pydantic.Field(ge=0, le=0xFFFF)]
# Large enough that the module, not the API, refuses an oversized block in its own words.
Hex = Annotated[str, pydantic.Field(pattern=r"^(?:[0-9a-fA-F]{2})*$", max_length=MAX_BODY // 2,
                                    description="bytes in hex, two digits each")]


class _Strict(pydantic.BaseModel):
    model_config = pydantic.ConfigDict(extra="forbid", strict=True)


class AddressCommand(_Strict):
    address: Byte
    command: Byte


class ByteCommand(AddressCommand):
    argument: Byte


class WordCommand(AddressCommand):
    argument: Word


class RawRequest(_Strict):
    data: Hex


class DataRequest(_Strict):
    address: Byte
    data: Hex


BODIES = {"askByte": AddressCommand, "askWord": AddressCommand, "askLong": AddressCommand,
          "askData": AddressCommand, "askRaw": RawRequest, "sendSimpleCommand": AddressCommand,
          "sendByteCommand": ByteCommand, "sendWordCommand": WordCommand, "sendData": DataRequest}


class ErrorInfo(pydantic.BaseModel):
    type: Literal["ErrSignal", "ErrFatal", "ErrDriver", "ValueError", "TypeError", "RuntimeError"]
    message: str


class ExchangeAnswer(pydantic.BaseModel):
    operation: str
    result: int | None = pydantic.Field(None, description="the number asked for, or a send's result code")
    outcome: Literal["DONE", "BUSY", "NONE"] | None = pydantic.Field(None, description="a send's result")
    data: str | None = pydantic.Field(None, description="the block asked for, in hex")
    error: ErrorInfo | None = None


# Each operation's body, field by field: its name and highest value, None
# for a block in hex; in the order of the operation's parameters.
_FIELDS = {name: tuple(("data", None) if parameter == "bytes"
                       else (parameter, (1 << spec.argument_bits) - 1 if parameter == "argument" else 0xFF)
                       for parameter in spec.parameters)
           for name, spec in OPERATIONS.items()}
_HEX = re.compile("(?:[0-9a-fA-F]{2})*")


def _plain_arguments(operation: str, fields: dict) -> tuple | None:
    """The arguments of a body that is plainly right (its fields exactly, each
    an int in range or hex), without building its model; None for any other,
    which the model then checks and names the fault of."""
    shape = _FIELDS[operation]
    if len(fields) != len(shape):
        return None
    arguments = []
    for name, highest in shape:
        value = fields.get(name)
        if highest is None:
            if type(value) is not str or len(value) > MAX_BODY // 2 or not _HEX.fullmatch(value):
                return None
            arguments.append(bytes.fromhex(value))
        elif type(value) is int and 0 <= value <= highest:
            arguments.append(value)
        else:
            return None
    return tuple(arguments)


def _arguments(operation: str, body: pydantic.BaseModel) -> tuple:
    values = body.model_dump()
    if "data" in values:
        values["bytes"] = bytes.fromhex(values.pop("data"))
    return tuple(values[name] for name in OPERATIONS[operation].parameters)


async def run_exchange(service: Service, operation: str, body: pydantic.BaseModel,
                       client: str) -> tuple[int, dict]:
    """One exchange for the API: its HTTP status and its answer's JSON."""
    return await exchange_answer(service, operation, _arguments(operation, body), client)


async def exchange_answer(service: Service, operation: str, arguments: tuple, client: str) -> tuple[int, dict]:
    """run_exchange() for the arguments of a body already taken."""
    try:
        result = await service.exchange(operation, *arguments, client=client)
    except _ANSWERED_ERRORS as error:
        return failure_answer(operation, error)
    return result_answer(operation, result)


# The exceptions an exchange's answer reports; any other is the service's own fault.
_ANSWERED_ERRORS = (pyvelk.ErrSignal, pyvelk.ErrFatal, pyvelk.ErrDriver, ValueError, RuntimeError)


def failure_answer(operation: str, error: BaseException) -> tuple[int, dict]:
    """The status and answer of an exchange that raised one of _ANSWERED_ERRORS."""
    if isinstance(error, DeviceUnavailable):
        status, kind = 503, "ErrFatal"
    elif isinstance(error, (pyvelk.ErrSignal, pyvelk.ErrFatal, pyvelk.ErrDriver)):
        status, kind = 200, type(error).__name__
    elif isinstance(error, ValueError):
        status, kind = 422, "ValueError"
    elif isinstance(error, Overloaded):
        status, kind = 429, "RuntimeError"
    else:
        status, kind = 200, "RuntimeError"
    return status, {"operation": operation, "error": {"type": kind, "message": str(error)}}


def result_answer(operation: str, result) -> tuple[int, dict]:
    answer: dict = {"operation": operation}
    if isinstance(result, bytes):
        answer["data"] = result.hex()
    else:
        answer["result"] = result
        if OPERATIONS[operation].is_send:
            answer["outcome"] = RESULT_NAMES.get(result)
    return 200, answer


def _validation_text(error: pydantic.ValidationError) -> str:
    return "; ".join(f"{'.'.join(map(str, item['loc'])) or 'body'}: {item['msg']}" for item in error.errors())
