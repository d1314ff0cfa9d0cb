# Types and docstrings of the pyvelk extension module, for editors and type
# checkers; the tests hold it to what the module itself shows.

from collections.abc import Buffer
from typing import ClassVar

class ErrFatal(RuntimeError): ...
class ErrDriver(RuntimeError): ...
class ErrSignal(RuntimeError): ...

class RS485:
    """
RS485 device object

Methods
-------
askByte(address, command)
\tAsk the device for a byte of data.
askWord(address, command)
\tAsk the device for a word of data.
askLong(address, command)
\tAsk the device for a double word of data.
askData(address, command)
\tAsk the device for a variable length data.
askRaw(bytes)
\tAsk the device for a variable length data using raw encoded command.
sendSimpleCommand(address, command)
\tSend a nullary command to the device.
sendByteCommand(address, command, argument)
\tSend an unary command to the device.
sendWordCommand(address, command, argument)
\tSend an unary command to the device.
sendData(address, bytes)
\tSend variable length data to the device.

Attributes
----------
DONE : int
\t"Success" result code
BUSY : int
\t"The device is busy" result code
NONE : int
\t"None" return code

Example
-------

>>> x = RS485("/dev/ttyUSB0", 115)

"""

    DONE: ClassVar[int]
    BUSY: ClassVar[int]
    NONE: ClassVar[int]

    def __init__(self, filename: str, baudrate: int) -> None:
        """
Create RS485 object

Parameters
----------
filenames : str
\tThe path to the device file.
baudrate : int
\tWorking baudrate in Kbps.

Example
-------

>>> x = RS485("/dev/ttyUSB0", 115)

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.
"""

    def askByte(self, address: int, command: int) -> int:
        """
Ask the device for a byte of data.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.

Returns
-------
int
\tThe 8-bit unsigned integer value associated with the command id.

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.

See Also
--------
askWord, askLong
"""

    def askWord(self, address: int, command: int) -> int:
        """
Ask the device for a word of data.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.

Returns
-------
int
\tThe 16-bit unsigned integer value associated with the command id.

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.

See Also
--------
askByte, askLong
"""

    def askLong(self, address: int, command: int) -> int:
        """
Ask the device for a double word of data.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.

Returns
-------
int
\tThe 24-bit signed integer value associated with the command id.

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.

See Also
--------
askByte, askWord
"""

    def askData(self, address: int, command: int) -> bytes:
        """
Ask the device for a variable length data.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.

Returns
-------
bytes
\tThe data associated with the command id.

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.
"""

    def askRaw(self, bytes: Buffer) -> bytes:
        """
Ask the device for a variable length data using raw encoded command.

You are discouraged to use this function in your code. The only case when the
function can be useful is implementing tools similar to ``orvel``.

Parameters
----------
bytes : bytes
\tThe bytes to be send to the device. The bytes must be in a correct
\tprocotol format, including the device address and the command id. The SLIP
\tencoding are performed by the library.

Returns
-------
bytes
\tThe data associated with the request.

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.
"""

    def sendSimpleCommand(self, address: int, command: int) -> int:
        """
Send a nullary command to the device.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.

Returns
-------
int
\tResult code:
\t\t- RS485.DONE = 0
\t\t- RS485.BUSY = 1
\t\t- RS485.NONE = 2

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.

See Also
--------
sendByteCommand, sendWordCommand
"""

    def sendByteCommand(self, address: int, command: int, argument: int) -> int:
        """
Send an unary command to the device.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.
argument : int
\tThe argument for the command, 8-bit unsigned integer.

Returns
-------
int
\tResult code:
\t\t- RS485.DONE = 0
\t\t- RS485.BUSY = 1
\t\t- RS485.NONE = 2

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.

See Also
--------
sendSimpleCommand, sendWordCommand
"""

    def sendWordCommand(self, address: int, command: int, argument: int) -> int:
        """
Send an unary command to the device.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
command : int
\tThe command id, 8-bit unsigned integer.
argument : int
\tThe argument for the command, 16-bit unsigned integer.

Returns
-------
int
\tResult code:
\t\t- RS485.DONE = 0
\t\t- RS485.BUSY = 1
\t\t- RS485.NONE = 2

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.

See Also
--------
sendSimpleCommand, sendByteCommand
"""

    def sendData(self, address: int, bytes: Buffer) -> int:
        """
Send variable length data to the device.

Parameters
----------
address : int
\tThe device address, 8-bit unsigned integer.
bytes : bytes
\tThe data to be sent to the device.

Returns
-------
int
\tResult code:
\t\t- RS485.DONE = 0
\t\t- RS485.BUSY = 1
\t\t- RS485.NONE = 2

Raises
------
RuntimeError
\tAn underlying C++ exception occured during the function call.
"""

# The distribution's version, as CMakeLists.txt gives it.
__version__: str
