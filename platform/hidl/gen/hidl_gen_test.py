#!/usr/bin/env python3
"""The generator's refusals of bad definitions (file:line: message, exit 1) and its layouts."""

import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hidl_gen.py")


def run(files, package="vendor.t@1.0"):
    with tempfile.TemporaryDirectory() as d:
        pkg = os.path.join(d, "pkg")
        os.makedirs(pkg)
        for name, text in files.items():
            with open(os.path.join(pkg, name), "w") as f:
                f.write(text)
        out = os.path.join(d, "out")
        r = subprocess.run([sys.executable, GEN, "--out", out, "--package", package + "=" + pkg,
                            "--generate", package], capture_output=True, text=True)
        generated = {}
        for root, _, names in os.walk(out):
            for n in names:
                with open(os.path.join(root, n)) as f:
                    generated[n] = f.read()
        return r.returncode, r.stderr, generated


class Refusals(unittest.TestCase):
    CASES = [
        ("no package line", {"types.hal": "struct A { int32_t x; };"}, "types.hal:1: expected 'package'"),
        ("wrong package", {"types.hal": "package vendor.u@1.0;"}, "package vendor.u@1.0 in the directory"),
        ("unknown type", {"types.hal": "package vendor.t@1.0;\n\nstruct A {\n  Missing m;\n};"}, "unknown type Missing"),
        ("enum of a float", {"types.hal": "package vendor.t@1.0;\nenum E : float { A };"}, "an enum needs an integer type"),
        ("oneway with results", {"IFoo.hal": "package vendor.t@1.0;\ninterface IFoo {\n oneway f() generates (int32_t x);\n};"}, "IFoo.hal:3: a oneway method has no results"),
        ("zero-sized array", {"types.hal": "package vendor.t@1.0;\nstruct A { uint8_t[0] x; };"}, "an array size is a positive number"),
        ("interface in the wrong file", {"types.hal": "package vendor.t@1.0;\ninterface IFoo { f(); };"}, "interface IFoo belongs in IFoo.hal"),
        ("declared twice", {"types.hal": "package vendor.t@1.0;\nstruct A { int8_t x; };\nstruct A { int8_t y; };"}, "A declared twice"),
        ("unterminated", {"types.hal": "package vendor.t@1.0;\nstruct A { int8_t x;"}, "unexpected end of file"),
    ]

    def test_refusals(self):
        for what, files, message in self.CASES:
            with self.subTest(what):
                rc, err, _ = run(files)
                self.assertEqual(1, rc)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", err)


class Layouts(unittest.TestCase):
    def test_offsets_and_sizes(self):
        rc, err, gen = run({
            "types.hal": "package vendor.t@1.0;\nenum E : uint8_t { A, B = 5, C };\n"
                         "struct S2 { int8_t x; int64_t y; uint16_t[3] z; };\n"
                         "struct S { int32_t a; string s; E e; vec<S2> v; bool b; };\n",
        })
        self.assertEqual(0, rc, err)
        types = gen["types.h"]
        for line in ["static_assert(sizeof(S2) == 24", "static_assert(offsetof(S2, z) == 16",
                     "static_assert(sizeof(S) == 56", "static_assert(offsetof(S, s) == 8",
                     "static_assert(offsetof(S, e) == 24", "static_assert(offsetof(S, v) == 32",
                     "static_assert(offsetof(S, b) == 48", "C = 6,"]:
            self.assertIn(line, types)

    def test_hash_is_sha256_of_the_text(self):
        import hashlib
        text = "package vendor.t@1.0;\n\ninterface IFoo {\n    oneway ping2();\n};\n"
        rc, err, gen = run({"IFoo.hal": text})
        self.assertEqual(0, rc, err)
        digest = hashlib.sha256(text.encode()).digest()
        self.assertIn(", ".join("0x%02x" % b for b in digest), gen["FooAll.cpp"])


if __name__ == "__main__":
    unittest.main()
