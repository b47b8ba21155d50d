"""Prints the connection string of each product named on the command line (Windows, ctypes).

Use a Python of the DLL's bitness: a 32-bit Python loads the 32-bit pelvanox.dll, a 64-bit
Python the 64-bit one.
"""
import ctypes
import sys

ATTEMPTS = 5
ERROR_MORE_DATA = 234


def load(path="pelvanox.dll"):
    """The export, with the types of int32_t __stdcall HoleVerbindung(int32_t, wchar_t *, int32_t)."""
    dll = ctypes.WinDLL(path, use_last_error=True)  # WinDLL: stdcall
    hole = dll.HoleVerbindung
    hole.argtypes = [ctypes.c_int32, ctypes.c_wchar_p, ctypes.c_int32]  # Programm, Buffer, Size
    hole.restype = ctypes.c_int32
    return hole


def connection_string(hole, programm):
    """The two-call protocol: the length first, then the text into length + 1 units.

    -1 means failure: raises OSError with GetLastError() (winerror), which use_last_error=True
    keeps for ctypes.get_last_error().
    """
    n = hole(programm, None, 0)
    for _ in range(ATTEMPTS):
        if n < 0:
            raise ctypes.WinError(ctypes.get_last_error())
        buffer = ctypes.create_unicode_buffer(n + 1)
        copied = hole(programm, buffer, n)
        if copied < 0:
            raise ctypes.WinError(ctypes.get_last_error())
        if copied <= n:
            # Copied, also when it got shorter meanwhile; .value ends at the first U+0000.
            return buffer.value
        n = copied  # it grew between the two calls: ask with the new length
    raise ctypes.WinError(ERROR_MORE_DATA)


def main(argv):
    hole = load()
    failed = 0
    for arg in argv[1:]:
        programm = int(arg)
        try:
            print(f"product {programm}: {connection_string(hole, programm)}")
        except OSError as e:
            print(f"product {programm}: failed, error {e.winerror}")
            failed = 1
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv))
