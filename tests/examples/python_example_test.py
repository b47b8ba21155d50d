#!/usr/bin/env python3
"""The Python example's two-call protocol against a stand-in for the export whose setting
changes between calls and fails with a last error (ctypes' Windows-only parts are stood in for
where they are missing, so this runs on Linux too).

    python_example_test.py EXAMPLES_DIR
"""
import ctypes
import pathlib
import sys
import unittest

ERROR_INVALID_DATATYPE = 1804
last_error = [0]
if not hasattr(ctypes, "WinError"):

    class WinError(OSError):
        def __init__(self, code):
            super().__init__(code, f"error {code}")
            self.winerror = code

    ctypes.WinError = WinError
# The stand-in's last error, on Windows too.
ctypes.get_last_error = lambda: last_error[0]


class ChangingSetting:
    """Answers by the buffer rule; before call k the setting is steps[k] (the last one stays), and
    a step None fails with -1 and ERROR_INVALID_DATATYPE."""

    def __init__(self, steps):
        self.steps, self.calls = steps, 0

    def __call__(self, programm, buffer, size):
        now = self.steps[min(self.calls, len(self.steps) - 1)]
        self.calls += 1
        if now is None:
            last_error[0] = ERROR_INVALID_DATATYPE
            return -1
        if buffer is not None and size >= len(now):
            buffer.value = now.split("\0")[0]
        return len(now)


class ConnectionString(unittest.TestCase):
    def test_protocol(self):
        cases = [
            ("steady", ["Server=db"], "Server=db", None, 2),
            ("empty", [""], "", None, 2),
            ("grew in between: asked again", ["ab", "abcdef"], "abcdef", None, 3),
            ("shrank in between: copied", ["abcdef", "ab"], "ab", None, 2),
            ("inner U+0000 ends the text", ["ab\0cd"], "ab", None, 2),
            ("first call fails", [None], None, ERROR_INVALID_DATATYPE, 1),
            ("second call fails", ["abc", None], None, ERROR_INVALID_DATATYPE, 2),
            ("keeps growing: gives up", ["a" * k for k in range(1, 10)], None, example.ERROR_MORE_DATA,
             1 + example.ATTEMPTS),
        ]
        for what, steps, text, error, calls in cases:
            with self.subTest(what):
                hole = ChangingSetting(steps)
                if error is None:
                    self.assertEqual(example.connection_string(hole, 1), text)
                else:
                    with self.assertRaises(OSError) as raised:
                        example.connection_string(hole, 1)
                    self.assertEqual(raised.exception.winerror, error)
                self.assertEqual(hole.calls, calls)


if __name__ == "__main__":
    sys.dont_write_bytecode = True  # nothing written into the examples folder
    sys.path.insert(0, str(pathlib.Path(sys.argv.pop(1)) / "python"))
    import show_connection as example

    unittest.main()
