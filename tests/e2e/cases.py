# SPDX-License-Identifier: MIT
"""Lists the end-to-end case classes for ctest, one a line: the test's name,
e2e.<program>.<class>, and what unittest runs, <module>.<class>. Every
test_*.py here is searched; a class counts when it holds tests of its own
module. Its program is its module's name without "test_", unless the class
names one in its attribute program."""

import inspect
import os
import sys
import unittest

sys.dont_write_bytecode = True


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    loader = unittest.TestLoader()
    for file in sorted(os.listdir(here)):
        if not (file.startswith("test_") and file.endswith(".py")):
            continue
        module_name = file[:-3]
        module = __import__(module_name)
        for name, case in inspect.getmembers(module, inspect.isclass):
            if (issubclass(case, unittest.TestCase) and case.__module__ == module_name
                    and loader.getTestCaseNames(case)):
                program = getattr(case, "program", None) or module_name.removeprefix("test_")
                print(f"e2e.{program}.{name} {module_name}.{name}")


if __name__ == "__main__":
    main()
