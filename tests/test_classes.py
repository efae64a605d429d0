#!/usr/bin/env python3
"""Prints the test classes of a Python test file, one a line, for CMake to
register each as a test of its own (tests/python_tests.cmake).

The file is parsed, not imported: its imports may need what only a test's
environment gives, and configuring must not run test code. A test class is a
class at the file's top level with a method whose name starts with "test",
its own or one it takes from a class of the same file; a base class with no
tests (a shared setUp, a fixture) is left out."""

import ast
import sys


def test_classes(source, filename="<test file>"):
    classes = {node.name: node for node in ast.parse(source, filename).body if isinstance(node, ast.ClassDef)}

    def has_tests(node, seen):
        if any(
            isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")
            for item in node.body
        ):
            return True
        return any(
            isinstance(base, ast.Name)
            and base.id in classes
            and base.id not in seen
            and has_tests(classes[base.id], seen | {base.id})
            for base in node.bases
        )

    return [name for name, node in classes.items() if has_tests(node, {name})]


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: test_classes.py TEST_FILE")
    with open(argv[1], encoding="utf-8") as f:
        names = test_classes(f.read(), argv[1])
    print("\n".join(names))


if __name__ == "__main__":
    main(sys.argv)
