"""The strict crash-report check itself: it must reject every report that is
off by a single line or digit, or the tests that lean on it prove nothing."""

import unittest

from harness import parse_report

A = b"0000564BF3BA1761"
C1 = b"0000564BF3B9F9FF"
C2 = b"00007F50C1C4524A"


def report(
    header=b"An unhandled exception occurred at $" + A + b":",
    failure=b"EInOutError: Access denied",
    repeat=b"  $" + A,
    callers=(b"  $" + C1, b"  $" + C2),
    end=b"\n",
):
    return b"".join(line + b"\n" for line in (header, failure, repeat, *callers)) + end


MALFORMED = [
    (
        "lower-case hex",
        report(
            header=b"An unhandled exception occurred at $0000564bf3ba1761:", repeat=b"  $0000564bf3ba1761"
        ),
    ),
    (
        "15 digits",
        report(header=b"An unhandled exception occurred at $000564BF3BA1761:", repeat=b"  $000564BF3BA1761"),
    ),
    ("0x prefix", report(callers=(b"  $0x00564BF3B9F9FF",))),
    ("address not repeated", report(repeat=b"  $" + C1)),
    ("no colon after the address", report(header=b"An unhandled exception occurred at $" + A)),
    ("one blank before a caller", report(callers=(b" $" + C1,))),
    ("no caller lines", report(callers=())),
    ("17 caller lines", report(callers=(b"  $" + C1,) * 17)),
    ("no empty line at the end", report(end=b"")),
    ("two empty lines at the end", report(end=b"\n\n")),
    ("carriage return line end", report(header=b"An unhandled exception occurred at $" + A + b":\r")),
    ("empty failure line", report(failure=b"")),
    (
        "zero address",
        report(header=b"An unhandled exception occurred at $" + b"0" * 16 + b":", repeat=b"  $" + b"0" * 16),
    ),
    ("text after the report", report() + b"more\n"),
]


class ReportCheckTest(unittest.TestCase):
    def test_well_formed_report_is_taken_apart(self):
        self.assertEqual(parse_report(report()), (b"EInOutError: Access denied", A, [C1, C2]))
        callers = (b"  $" + C1,) * 16
        self.assertEqual(len(parse_report(report(callers=callers))[2]), 16)

    def test_malformed_reports_are_rejected(self):
        for name, text in MALFORMED:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    parse_report(text)


if __name__ == "__main__":
    unittest.main()
