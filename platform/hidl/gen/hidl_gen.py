#!/usr/bin/env python3
"""Interface generator: reads the .hal definitions of a package and writes the C++ the HIDL
runtime needs (types with their wire layouts, interfaces, proxies, stubs, passthrough
wrappers, registration in the constructor maps).

usage: hidl_gen.py --out DIR --package FQNAME=DIR [--package FQNAME=DIR ...] --generate FQNAME
The first packages are those the generated one imports (parsed for their types and
interfaces); --generate names the one to write. It prints nothing and exits 0 on success, or
prints "file:line: message" and exits 1.
"""

import argparse
import hashlib
import os
import re
import sys


class HalError(Exception):
    pass


# --- types and their layouts ---

class Type:
    needs_embedded = False  # has strings or vectors whose contents travel as children
    is_interface = False

    def ref(self, pkg):
        return self.cpp(pkg)


class Scalar(Type):
    def __init__(self, name, cpp, size, method):
        self.name, self._cpp, self.size, self.align, self.method = name, cpp, size, size, method

    def cpp(self, pkg):
        return self._cpp


SCALARS = {
    "bool": Scalar("bool", "bool", 1, "Bool"),
    "int8_t": Scalar("int8_t", "int8_t", 1, "Int8"),
    "uint8_t": Scalar("uint8_t", "uint8_t", 1, "Uint8"),
    "int16_t": Scalar("int16_t", "int16_t", 2, "Int16"),
    "uint16_t": Scalar("uint16_t", "uint16_t", 2, "Uint16"),
    "int32_t": Scalar("int32_t", "int32_t", 4, "Int32"),
    "uint32_t": Scalar("uint32_t", "uint32_t", 4, "Uint32"),
    "int64_t": Scalar("int64_t", "int64_t", 8, "Int64"),
    "uint64_t": Scalar("uint64_t", "uint64_t", 8, "Uint64"),
    "float": Scalar("float", "float", 4, "Float"),
    "double": Scalar("double", "double", 8, "Double"),
}


class String(Type):
    size, align, needs_embedded = 16, 8, True

    def cpp(self, pkg):
        return "::android::hardware::hidl_string"


class Vec(Type):
    size, align, needs_embedded = 16, 8, True

    def __init__(self, elem):
        self.elem = elem

    def cpp(self, pkg):
        return "::android::hardware::hidl_vec<%s>" % self.elem.cpp(pkg)


class Array(Type):
    def __init__(self, elem, count):
        self.elem, self.count = elem, count
        self.size, self.align = elem.size * count, elem.align
        self.needs_embedded = elem.needs_embedded

    def cpp(self, pkg):
        return "::android::hardware::hidl_array<%s, %d>" % (self.elem.cpp(pkg), self.count)


class Named(Type):
    """A type declared in a package: enum, struct or interface."""

    def __init__(self, package, name, line):
        self.package, self.name, self.line = package, name, line

    def cpp(self, pkg):
        return "%s::%s" % (self.package.namespace, self.name)


class Enum(Named):
    def __init__(self, package, name, line, base, values):
        super().__init__(package, name, line)
        self.base, self.values = base, values
        self.size = self.align = base.size
        self.method = base.method


class Struct(Named):
    def __init__(self, package, name, line, fields):
        super().__init__(package, name, line)
        self.fields = fields  # [(type, name)]
        offset, align = 0, 1
        self.offsets = []
        for t, _ in fields:
            offset = (offset + t.align - 1) // t.align * t.align
            self.offsets.append(offset)
            offset += t.size
            align = max(align, t.align)
        self.align = align
        self.size = max(1, (offset + align - 1) // align * align)
        self.needs_embedded = any(t.needs_embedded for t, _ in fields)


class Interface(Named):
    is_interface = True
    size = align = 8

    def __init__(self, package, name, line, parent, methods, text):
        super().__init__(package, name, line)
        self.parent, self.methods, self.text = parent, methods, text

    def cpp(self, pkg):
        return "::android::sp<%s::%s>" % (self.package.namespace, self.name)

    def qualified(self):
        return "%s::%s" % (self.package.namespace, self.name)

    def descriptor(self):
        return "%s::%s" % (self.package.fqname, self.name)

    def chain(self):
        """This interface and its ancestors, most derived first, IBase excluded."""
        out, i = [], self
        while i is not None and not isinstance(i, BaseInterface):
            out.append(i)
            i = i.parent
        return out

    def all_methods(self):
        """(code, method, declaring interface), in code order."""
        out = []
        for iface in reversed(self.chain()):
            for m in iface.methods:
                out.append((len(out) + 1, m, iface))
        return out

    def header_base(self):
        return "%s/%s" % (self.package.path, self.name)


class BaseInterface(Interface):
    def __init__(self):
        self.package = None
        self.name = "IBase"
        self.parent = None
        self.methods = []

    def qualified(self):
        return "::android::hidl::base::V1_0::IBase"

    def cpp(self, pkg):
        return "::android::sp<::android::hidl::base::V1_0::IBase>"

    def descriptor(self):
        return "android.hidl.base@1.0::IBase"

    def header_base(self):
        return "android/hidl/base/1.0/IBase"


IBASE = BaseInterface()


class Method:
    def __init__(self, name, args, results, oneway, line):
        self.name, self.args, self.results, self.oneway, self.line = name, args, results, oneway, line

    def elided(self):
        """The one result returned as Return<T> rather than through a callback."""
        if len(self.results) == 1:
            t = self.results[0][0]
            if isinstance(t, (Scalar, Enum)) or t.is_interface:
                return t
        return None


class Package:
    def __init__(self, fqname, directory):
        m = re.fullmatch(r"([a-z][a-z0-9_.]*)@(\d+)\.(\d+)", fqname)
        if not m:
            raise HalError("bad package name %s" % fqname)
        self.fqname, self.directory = fqname, directory
        self.name, self.major, self.minor = m.group(1), int(m.group(2)), int(m.group(3))
        self.version = "%d.%d" % (self.major, self.minor)
        self.namespace = "::" + "::".join(self.name.split(".")) + "::V%d_%d" % (self.major, self.minor)
        self.path = "/".join(self.name.split(".")) + "/" + self.version
        self.types = {}  # name -> Named, in declaration order
        self.interfaces = []
        self.type_order = []
        self.imports = []
        self.unfrozen = False


# --- parsing ---

TOKEN = re.compile(r"\s*(?:(//[^\n]*|/\*.*?\*/)|([A-Za-z_][A-Za-z0-9_.]*(?:@\d+\.\d+)?(?:::[A-Za-z_][A-Za-z0-9_]*)*|@\d+\.\d+::[A-Za-z_][A-Za-z0-9_]*)|(-?0[xX][0-9a-fA-F]+|-?\d+)|(.))", re.S)


class Parser:
    def __init__(self, path, text, package, packages):
        self.path, self.package, self.packages = path, package, packages
        self.tokens = []
        pos = 0
        line = 1
        while pos < len(text):
            m = TOKEN.match(text, pos)
            if not m or m.end() == pos:
                break
            if m.group(1) is None:
                val = m.group(2) or m.group(3) or m.group(4)
                if val is not None and val.strip():
                    kind = "id" if m.group(2) else "num" if m.group(3) else "sym"
                    tok_line = line + text.count("\n", pos, m.start(2) if m.group(2) else m.start(3) if m.group(3) else m.start(4))
                    self.tokens.append((kind, val, tok_line))
            line += text.count("\n", pos, m.end())
            pos = m.end()
        self.i = 0

    def error(self, message, line=None):
        if line is None:
            line = self.tokens[min(self.i, len(self.tokens) - 1)][2] if self.tokens else 1
        raise HalError("%s:%d: %s" % (self.path, line, message))

    def peek(self, k=0):
        return self.tokens[self.i + k] if self.i + k < len(self.tokens) else ("eof", "", 0)

    def next(self):
        t = self.peek()
        if t[0] == "eof":
            self.error("unexpected end of file")
        self.i += 1
        return t

    def expect(self, val):
        t = self.next()
        if t[1] != val:
            self.error("expected '%s', found '%s'" % (val, t[1]), t[2])
        return t

    def ident(self):
        t = self.next()
        if t[0] != "id":
            self.error("expected a name, found '%s'" % t[1], t[2])
        return t[1]

    def parse(self):
        self.expect("package")
        name = self.ident()
        if name != self.package.fqname:
            self.error("package %s in the directory of %s" % (name, self.package.fqname))
        self.expect(";")
        while self.peek()[1] == "import":
            self.next()
            self.package.imports.append(self.ident())
            self.expect(";")
        while self.peek()[0] != "eof":
            kw = self.ident()
            if kw == "enum":
                self.parse_enum()
            elif kw == "struct":
                self.parse_struct()
            elif kw == "interface":
                self.parse_interface()
            else:
                self.error("unexpected '%s'" % kw)

    def declare(self, t):
        if t.name in self.package.types:
            self.error("%s declared twice" % t.name, t.line)
        self.package.types[t.name] = t
        self.package.type_order.append(t)

    def parse_enum(self):
        line = self.peek()[2]
        name = self.ident()
        self.expect(":")
        base = SCALARS.get(self.ident())
        if base is None or base.name in ("bool", "float", "double"):
            self.error("an enum needs an integer type")
        self.expect("{")
        values, nxt = [], 0
        while self.peek()[1] != "}":
            vname = self.ident()
            if self.peek()[1] == "=":
                self.next()
                t = self.next()
                if t[0] == "num":
                    nxt = int(t[1], 0)
                elif t[0] == "id" and t[1] in [v[0] for v in values]:
                    nxt = dict(values)[t[1]]
                else:
                    self.error("enum values are numbers or earlier values", t[2])
            values.append((vname, nxt))
            nxt += 1
            if self.peek()[1] == ",":
                self.next()
        self.expect("}")
        self.expect(";")
        self.declare(Enum(self.package, name, line, base, values))

    def parse_type(self):
        name = self.ident()
        if name in ("vec",):
            self.expect("<")
            elem = self.parse_type()
            self.expect(">")
            t = Vec(elem)
        elif name == "string":
            t = String()
        elif name in SCALARS:
            t = SCALARS[name]
        elif name == "interface":
            t = IBASE
        else:
            t = self.resolve(name)
        while self.peek()[1] == "[":
            self.next()
            n = self.next()
            if n[0] != "num" or int(n[1], 0) <= 0:
                self.error("an array size is a positive number", n[2])
            self.expect("]")
            t = Array(t, int(n[1], 0))
        return t

    def resolve(self, name):
        # NAME, @1.0::NAME or a.b.c@1.0::NAME
        m = re.fullmatch(r"(?:([a-z][a-z0-9_.]*)?@(\d+\.\d+)::)?([A-Za-z_][A-Za-z0-9_]*)", name)
        if not m:
            self.error("unknown type %s" % name)
        pkg = self.package
        if m.group(2):
            fq = "%s@%s" % (m.group(1) or self.package.name, m.group(2))
            pkg = self.packages.get(fq)
            if pkg is None:
                self.error("package %s is not known" % fq)
        t = pkg.types.get(m.group(3))
        if t is None and m.group(3) == "IBase":
            return IBASE
        if t is None and pkg is self.package:
            # An earlier version of the same package, when this one is an extension of it.
            for fq in self.package.imports:
                other = self.packages.get(fq.split("::")[0])
                if other is not None and other.name == pkg.name and m.group(3) in other.types:
                    return other.types[m.group(3)]
        if t is None:
            self.error("unknown type %s" % name)
        return t

    def parse_fields(self, close):
        fields = []
        while self.peek()[1] != close:
            t = self.parse_type()
            fields.append((t, self.ident()))
            if close == "}":
                self.expect(";")
            elif self.peek()[1] == ",":
                self.next()
        self.expect(close)
        return fields

    def parse_struct(self):
        line = self.peek()[2]
        name = self.ident()
        self.expect("{")
        fields = self.parse_fields("}")
        self.expect(";")
        for t, f in fields:
            if t.is_interface:
                self.error("interfaces in structs are not supported", line)
        self.declare(Struct(self.package, name, line, fields))

    def parse_interface(self):
        line = self.peek()[2]
        start = self.i
        name = self.ident()
        parent = IBASE
        if self.peek()[1] == "extends":
            self.next()
            parent = self.resolve(self.ident())
            if not parent.is_interface:
                self.error("%s is not an interface" % parent.name)
        self.expect("{")
        methods = []
        while self.peek()[1] != "}":
            oneway = False
            mline = self.peek()[2]
            if self.peek()[1] == "oneway":
                self.next()
                oneway = True
            mname = self.ident()
            self.expect("(")
            args = self.parse_fields(")")
            results = []
            if self.peek()[1] == "generates":
                if oneway:
                    self.error("a oneway method has no results", mline)
                self.next()
                self.expect("(")
                results = self.parse_fields(")")
            self.expect(";")
            methods.append(Method(mname, args, results, oneway, mline))
        self.expect("}")
        self.expect(";")
        iface = Interface(self.package, name, line, parent, methods, None)
        self.declare(iface)
        self.package.interfaces.append(iface)


def load_package(fqname, directory, packages):
    pkg = Package(fqname, directory)
    packages[fqname] = pkg
    files = sorted(f for f in os.listdir(directory) if f.endswith(".hal"))
    # types.hal first; an interface file that uses one not parsed yet waits for a later pass.
    files.sort(key=lambda f: (f != "types.hal", f))
    pending = files
    while pending:
        deferred, last_error = [], None
        for f in pending:
            path = os.path.join(directory, f)
            with open(path, encoding="utf-8") as fh:
                text = fh.read()
            saved = (dict(pkg.types), list(pkg.type_order), list(pkg.interfaces), list(pkg.imports))
            try:
                Parser(path, text, pkg, packages).parse()
            except HalError as e:
                if "unknown type" not in str(e):
                    raise
                pkg.types, pkg.type_order, pkg.interfaces, pkg.imports = saved
                deferred.append(f)
                last_error = e
                continue
            for iface in pkg.interfaces[len(saved[2]):]:
                iface.text = text
                if f != iface.name + ".hal":
                    raise HalError("%s: interface %s belongs in %s.hal" % (path, iface.name, iface.name))
        if len(deferred) == len(pending):
            raise last_error
        pending = deferred
    return pkg


# --- C++ emission ---

class Out:
    def __init__(self):
        self.lines = []

    def __call__(self, s=""):
        self.lines.append(s)

    def text(self):
        return "\n".join(self.lines) + "\n"


def open_ns(o, pkg):
    for part in pkg.namespace.strip(":").split("::"):
        o("namespace %s {" % part)


def close_ns(o, pkg):
    for part in reversed(pkg.namespace.strip(":").split("::")):
        o("}  // namespace %s" % part)


def cpp_arg(t, pkg):
    if isinstance(t, (Scalar, Enum)):
        return t.cpp(pkg)
    return "const %s&" % t.cpp(pkg)


def emit_embedded(o, t, expr, parcel, parent, offset, indent, uid, fn):
    """Children of a value that lives at (parent handle, offset) in a buffer. FN is
    "writeEmbeddedToParcel" or "readEmbeddedFromParcel": both walk the value the same way."""
    p = " " * indent
    if isinstance(t, String):
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = ::android::hardware::%s(%s, %s, %s, %s);" % (fn, expr, parcel, parent, offset))
    elif isinstance(t, Vec):
        child = "_hidl_child_%d" % uid[0]
        uid[0] += 1
        o(p + "size_t %s = 0;" % child)
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = ::android::hardware::%s(%s, %s, %s, %s, &%s);" % (fn, expr, parcel, parent, offset, child))
        if t.elem.needs_embedded:
            i = "_hidl_i_%d" % uid[0]
            uid[0] += 1
            o(p + "for (size_t %s = 0; _hidl_err == ::android::OK && %s < %s.size(); ++%s) {" % (i, i, expr, i))
            emit_embedded(o, t.elem, "%s[%s]" % (expr, i), parcel, child, "%s * sizeof(%s)" % (i, t.elem.cpp(None)), indent + 4, uid, fn)
            o(p + "}")
    elif isinstance(t, Struct):
        if t.needs_embedded:
            o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s(%s, %s, %s, %s);" % (fn, expr, parcel, parent, offset))
    elif isinstance(t, Array):
        if t.needs_embedded:
            i = "_hidl_i_%d" % uid[0]
            uid[0] += 1
            o(p + "for (size_t %s = 0; _hidl_err == ::android::OK && %s < %d; ++%s) {" % (i, i, t.count, i))
            emit_embedded(o, t.elem, "%s[%s]" % (expr, i), parcel, parent, "%s + %s * sizeof(%s)" % (offset, i, t.elem.cpp(None)), indent + 4, uid, fn)
            o(p + "}")


def emit_embedded_write(o, t, expr, parcel, parent, offset, indent, uid):
    emit_embedded(o, t, expr, parcel, parent, offset, indent, uid, "writeEmbeddedToParcel")


def emit_embedded_read(o, t, expr, parcel, parent, offset, indent, uid):
    emit_embedded(o, t, expr, parcel, parent, offset, indent, uid, "readEmbeddedFromParcel")


def emit_write(o, t, expr, parcel, indent, uid):
    """A top-level value (an argument or a result)."""
    p = " " * indent
    if isinstance(t, Scalar):
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s->write%s(%s);" % (parcel, t.method, expr))
    elif isinstance(t, Enum):
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s->write%s(static_cast<%s>(%s));" % (parcel, t.method, t.base.cpp(None), expr))
    elif t.is_interface:
        o(p + "if (_hidl_err == ::android::OK) {")
        o(p + "    if (%s == nullptr) {" % expr)
        o(p + "        _hidl_err = %s->writeStrongBinder(nullptr);" % parcel)
        o(p + "    } else {")
        o(p + "        ::android::sp<::android::hardware::IBinder> _hidl_binder = ::android::hardware::toBinder<%s>(%s);" % (t.qualified(), expr))
        o(p + "        _hidl_err = _hidl_binder == nullptr ? ::android::UNKNOWN_ERROR : %s->writeStrongBinder(_hidl_binder);" % parcel)
        o(p + "    }")
        o(p + "}")
    else:
        h = "_hidl_handle_%d" % uid[0]
        uid[0] += 1
        o(p + "size_t %s = 0;" % h)
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s->writeBuffer(&%s, sizeof(%s), &%s);" % (parcel, expr, expr, h))
        emit_embedded_write(o, t, expr, parcel, h, "0", indent, uid)


def emit_read(o, t, var, parcel, indent, uid):
    """Declares VAR (a value, or a pointer into the parcel for buffers) and reads it."""
    p = " " * indent
    if isinstance(t, Scalar):
        o(p + "%s %s{};" % (t.cpp(None), var))
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s.read%s(&%s);" % (parcel, t.method, var))
        return var
    if isinstance(t, Enum):
        o(p + "%s %s{};" % (t.cpp(None), var))
        o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s.read%s(reinterpret_cast<%s*>(&%s));" % (parcel, t.method, t.base.cpp(None), var))
        return var
    if t.is_interface:
        o(p + "%s %s;" % (t.cpp(None), var))
        o(p + "if (_hidl_err == ::android::OK) {")
        o(p + "    ::android::sp<::android::hardware::IBinder> _hidl_binder;")
        o(p + "    _hidl_err = %s.readStrongBinder(&_hidl_binder);" % parcel)
        o(p + "    if (_hidl_err == ::android::OK && _hidl_binder != nullptr) {")
        bp = "::android::hidl::base::V1_0::BpHwBase" if isinstance(t, BaseInterface) else "%s::BpHw%s" % (t.package.namespace, t.name[1:])
        o(p + "        %s = ::android::hardware::fromBinder<%s, %s>(_hidl_binder);" % (var, t.qualified(), bp))
        o(p + "        if (%s == nullptr) _hidl_err = ::android::BAD_TYPE;" % var)
        o(p + "    }")
        o(p + "}")
        return var
    h = "_hidl_handle_%d" % uid[0]
    uid[0] += 1
    ptr = var + "_ptr"
    o(p + "const %s* %s = nullptr;" % (t.cpp(None), ptr))
    o(p + "size_t %s = 0;" % h)
    o(p + "if (_hidl_err == ::android::OK) _hidl_err = %s.readBuffer(sizeof(*%s), &%s, reinterpret_cast<const void**>(&%s));" % (parcel, ptr, h, ptr))
    sub = Out()
    emit_embedded_read(sub, t, "(*%s)" % ptr, parcel, h, "0", indent + 4, uid)
    if sub.lines:
        o(p + "if (_hidl_err == ::android::OK) {")
        for line in sub.lines:
            o(line)
        o(p + "}")
    return "(*%s)" % ptr


def hal_hash(iface):
    if iface.package.unfrozen:
        return bytes(32)  # a definition not yet frozen has no published hash
    return hashlib.sha256(iface.text.encode("utf-8")).digest()


def hash_init(digest):
    return "{" + ", ".join("0x%02x" % b for b in digest) + "}"


def gen_types_header(pkg):
    o = Out()
    guard_deps = set()
    for t in pkg.type_order:
        if isinstance(t, Struct):
            for ft, _ in t.fields:
                for sub in walk(ft):
                    if isinstance(sub, Named) and sub.package is not pkg and sub.package is not None:
                        guard_deps.add(sub.package.path + "/types.h")
    o("// Generated from the .hal definitions of %s. Do not edit." % pkg.fqname)
    o("#pragma once")
    o()
    o("#include <hidl/HidlBinderSupport.h>")
    o("#include <hidl/HidlSupport.h>")
    o("#include <hwbinder/Parcel.h>")
    o("#include <stddef.h>")
    o("#include <stdint.h>")
    o("#include <string>")
    for d in sorted(guard_deps):
        o("#include <%s>" % d)
    o()
    open_ns(o, pkg)
    o()
    for t in pkg.type_order:
        if isinstance(t, Enum):
            o("enum class %s : %s {" % (t.name, t.base.cpp(pkg)))
            for n, v in t.values:
                o("    %s = %d," % (n, v))
            o("};")
            o()
            o("std::string toString(%s value);" % t.name)
            o()
        elif isinstance(t, Struct):
            o("struct %s {" % t.name)
            for (ft, fn), off in zip(t.fields, t.offsets):
                o("    %s %s {};" % (ft.cpp(pkg), fn))
            o("};")
            o("static_assert(sizeof(%s) == %d, \"wrong size\");" % (t.name, t.size))
            o("static_assert(alignof(%s) == %d, \"wrong alignment\");" % (t.name, t.align))
            for (ft, fn), off in zip(t.fields, t.offsets):
                o("static_assert(offsetof(%s, %s) == %d, \"wrong offset\");" % (t.name, fn, off))
            o()
            o("bool operator==(const %s& a, const %s& b);" % (t.name, t.name))
            o("inline bool operator!=(const %s& a, const %s& b) { return !(a == b); }" % (t.name, t.name))
            if t.needs_embedded:
                o("::android::status_t readEmbeddedFromParcel(const %s& obj, const ::android::hardware::Parcel& parcel, size_t parentHandle, size_t parentOffset);" % t.name)
                o("::android::status_t writeEmbeddedToParcel(const %s& obj, ::android::hardware::Parcel* parcel, size_t parentHandle, size_t parentOffset);" % t.name)
            o()
    close_ns(o, pkg)
    return o.text()


def walk(t):
    yield t
    if isinstance(t, (Vec, Array)):
        yield from walk(t.elem)


def gen_types_source(pkg):
    o = Out()
    o("// Generated from the .hal definitions of %s. Do not edit." % pkg.fqname)
    o("#include <%s/types.h>" % pkg.path)
    o()
    open_ns(o, pkg)
    o()
    for t in pkg.type_order:
        if isinstance(t, Enum):
            o("std::string toString(%s value) {" % t.name)
            o("    switch (value) {")
            seen = set()
            for n, v in t.values:
                if v in seen:
                    continue
                seen.add(v)
                o("        case %s::%s: return \"%s\";" % (t.name, n, n))
            o("    }")
            o("    return std::to_string(static_cast<%s>(value));" % ("int64_t" if t.base.name.startswith("int") else "uint64_t"))
            o("}")
            o()
        elif isinstance(t, Struct):
            o("bool operator==(const %s& a, const %s& b) {" % (t.name, t.name))
            cmp = " && ".join("a.%s == b.%s" % (fn, fn) for _, fn in t.fields) or "true"
            o("    return %s;" % cmp)
            o("}")
            o()
            if t.needs_embedded:
                for direction in ("read", "write"):
                    if direction == "read":
                        o("::android::status_t readEmbeddedFromParcel(const %s& obj, const ::android::hardware::Parcel& parcel, size_t parentHandle, size_t parentOffset) {" % t.name)
                    else:
                        o("::android::status_t writeEmbeddedToParcel(const %s& obj, ::android::hardware::Parcel* parcel, size_t parentHandle, size_t parentOffset) {" % t.name)
                    o("    ::android::status_t _hidl_err = ::android::OK;")
                    uid = [0]
                    for (ft, fn), off in zip(t.fields, t.offsets):
                        if not ft.needs_embedded:
                            continue
                        if direction == "read":
                            emit_embedded_read(o, ft, "obj.%s" % fn, "parcel", "parentHandle", "parentOffset + %d" % off, 4, uid)
                        else:
                            emit_embedded_write(o, ft, "obj.%s" % fn, "parcel", "parentHandle", "parentOffset + %d" % off, 4, uid)
                    o("    return _hidl_err;")
                    o("}")
                    o()
    close_ns(o, pkg)
    return o.text()


def method_sig(m, pkg, iface_cls=None):
    args = ", ".join("%s %s" % (cpp_arg(t, pkg), n) for t, n in m.args)
    el = m.elided()
    if m.results and not el:
        cb = "%s_cb _hidl_cb" % m.name
        args = args + (", " if args else "") + cb
    ret = "::android::hardware::Return<%s>" % (el.cpp(pkg) if el else "void")
    return ret, args


def inherited_sig(m, decl):
    """A method's signature in a class that inherits it from DECL: its callback type named
    through the interface that declares it."""
    ret, args = method_sig(m, decl.package)
    return ret, args.replace("%s_cb " % m.name, "%s::%s_cb " % (decl.qualified(), m.name))


def emit_override_decls(o, iface):
    """The declarations of every method of IFACE's chain and of IBase, as overrides."""
    for code, m, decl in iface.all_methods():
        ret, args = inherited_sig(m, decl)
        o("    %s %s(%s) override;" % (ret, m.name, args))
    for name, sig, call in base_methods():
        o("    %s override;" % sig)


def cb_typedef(m, pkg):
    params = ", ".join("%s %s" % (cpp_arg(t, pkg) if not (isinstance(t, (Scalar, Enum))) else t.cpp(pkg), n) for t, n in m.results)
    return "using %s_cb = std::function<void(%s)>;" % (m.name, params)


def base_methods():
    """IBase's operations as generated classes override them: (name, signature, call)."""
    return [
        ("interfaceChain", "::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb)", "_hidl_cb"),
        ("debug", "::android::hardware::Return<void> debug(const ::android::hardware::hidl_handle& fd, const ::android::hardware::hidl_vec<::android::hardware::hidl_string>& options)", "fd, options"),
        ("interfaceDescriptor", "::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb)", "_hidl_cb"),
        ("getHashChain", "::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb)", "_hidl_cb"),
        ("setHALInstrumentation", "::android::hardware::Return<void> setHALInstrumentation()", ""),
        ("linkToDeath", "::android::hardware::Return<bool> linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie)", "recipient, cookie"),
        ("ping", "::android::hardware::Return<void> ping()", ""),
        ("getDebugInfo", "::android::hardware::Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb)", "_hidl_cb"),
        ("notifySyspropsChanged", "::android::hardware::Return<void> notifySyspropsChanged()", ""),
        ("unlinkToDeath", "::android::hardware::Return<bool> unlinkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& recipient)", "recipient"),
    ]


def iface_includes(iface):
    """Headers of the interfaces and types an interface's methods use."""
    incs = set()
    incs.add(iface.package.path + "/types.h")
    if iface.parent is not None:
        incs.add(iface.parent.header_base() + ".h")
    for _, m, _ in iface.all_methods():
        for t, _ in m.args + m.results:
            for sub in walk(t):
                if isinstance(sub, Named) and sub.package is not None:
                    incs.add(sub.package.path + "/types.h")
    return incs


def hw_includes(iface):
    incs = set()
    if not isinstance(iface.parent, BaseInterface):
        incs.add(iface.parent.package.path + "/IHw" + iface.parent.name[1:] + ".h")
    for _, m, _ in iface.all_methods():
        for t, _ in m.args + m.results:
            if t.is_interface and not isinstance(t, BaseInterface) and t is not iface:
                incs.add(t.package.path + "/IHw" + t.name[1:] + ".h")
    return incs


def gen_interface_header(iface):
    pkg = iface.package
    o = Out()
    o("// Generated from %s.hal of %s. Do not edit." % (iface.name, pkg.fqname))
    o("#pragma once")
    o()
    o("#include <android/hidl/base/1.0/IBase.h>")
    if pkg.fqname != "android.hidl.manager@1.0":
        o("#include <android/hidl/manager/1.0/IServiceNotification.h>")
    o("#include <hidl/HidlSupport.h>")
    o("#include <hidl/Status.h>")
    o("#include <functional>")
    o("#include <string>")
    for inc in sorted(iface_includes(iface)):
        o("#include <%s>" % inc)
    o()
    # Interfaces used as arguments: forward declarations are enough for sp<>.
    used = set()
    for _, m, _ in iface.all_methods():
        for t, _ in m.args + m.results:
            if t.is_interface and not isinstance(t, BaseInterface) and t is not iface:
                used.add(t)
    for u in sorted(used, key=lambda x: x.qualified()):
        if u.package is pkg:
            continue
        for part in u.package.namespace.strip(":").split("::"):
            o("namespace %s {" % part)
        o("struct %s;" % u.name)
        for part in reversed(u.package.namespace.strip(":").split("::")):
            o("}  // namespace %s" % part)
    open_ns(o, pkg)
    o()
    for u in sorted(used, key=lambda x: x.qualified()):
        if u.package is pkg:
            o("struct %s;" % u.name)
    o()
    parent = iface.parent.qualified()
    o("struct %s : public %s {" % (iface.name, parent))
    o("    static const char* descriptor;")
    o()
    o("    bool isRemote() const override { return false; }")
    o()
    for m in iface.methods:
        if m.results and not m.elided():
            o("    " + cb_typedef(m, pkg))
        ret, args = method_sig(m, pkg)
        o("    virtual %s %s(%s) = 0;" % (ret, m.name, args))
    o()
    o("    ::android::hardware::Return<void> interfaceChain(interfaceChain_cb _hidl_cb) override;")
    o("    ::android::hardware::Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) override;")
    o("    ::android::hardware::Return<void> getHashChain(getHashChain_cb _hidl_cb) override;")
    o()
    o("    // Casts: succeed when the object's interface chain holds this interface.")
    for anc in [iface] + ancestors(iface):
        o("    static ::android::hardware::Return<::android::sp<%s>> castFrom(const ::android::sp<%s>& parent, bool emitError = false);" % (iface.qualified(), anc.qualified()))
    if pkg.fqname != "android.hidl.manager@1.0":
        o()
        o("    // Waits for the service NAME (passthrough when GETSTUB, or when this process has an")
        o("    // implementation of its own); tryGetService does not wait.")
        o("    static ::android::sp<%s> tryGetService(const std::string& serviceName = \"default\", bool getStub = false);" % iface.name)
        o("    static ::android::sp<%s> getService(const std::string& serviceName = \"default\", bool getStub = false);" % iface.name)
        o("    ::android::status_t registerAsService(const std::string& serviceName = \"default\");")
        o("    static bool registerForNotifications(const std::string& serviceName, const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification);")
    else:
        o()
        o("    static ::android::sp<%s> tryGetService(const std::string& serviceName = \"default\", bool getStub = false);" % iface.name)
        o("    static ::android::sp<%s> getService(const std::string& serviceName = \"default\", bool getStub = false);" % iface.name)
    o("};")
    o()
    o("extern const uint8_t k%sHash[32];" % iface.name)
    o()
    close_ns(o, pkg)
    return o.text()


def ancestors(iface):
    out, p = [], iface.parent
    while p is not None:
        out.append(p)
        p = p.parent
    return out


def gen_hw_header(iface):
    """Bp, Bn and Bs declarations."""
    pkg = iface.package
    n = iface.name[1:]
    o = Out()
    o("// Generated from %s.hal of %s. Do not edit." % (iface.name, pkg.fqname))
    o("#pragma once")
    o()
    o("#include <%s/%s.h>" % (pkg.path, iface.name))
    o("#include <android/hidl/base/1.0/BnHwBase.h>")
    o("#include <hidl/HidlTransportSupport.h>")
    o("#include <hidl/TaskRunner.h>")
    for inc in sorted(hw_includes(iface)):
        o("#include <%s>" % inc)
    o()
    open_ns(o, pkg)
    o()
    # proxy
    o("class BpHw%s : public %s, public ::android::hardware::details::BpHwRefBase, public ::android::hardware::details::HidlInstrumentor {" % (n, iface.name))
    o("  public:")
    o("    explicit BpHw%s(const ::android::sp<::android::hardware::IBinder>& remote);" % n)
    o("    bool isRemote() const override { return true; }")
    o()
    emit_override_decls(o, iface)
    o()
    o("    // The marshalling of this interface's own methods, for the proxies of its descendants.")
    for m in iface.methods:
        ret, args = method_sig(m, pkg)
        o("    static %s _hidl_%s(::android::hardware::details::BpHwRefBase* _hidl_this, ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor%s);" % (ret, m.name, (", " + args) if args else ""))
    o("};")
    o()
    # stub
    o("class BnHw%s : public ::android::hidl::base::V1_0::BnHwBase {" % n)
    o("  public:")
    o("    explicit BnHw%s(const ::android::sp<%s>& impl);" % (n, iface.name))
    o("    ~BnHw%s() override;" % n)
    o("    ::android::sp<%s> getImpl() { return _hidl_mImpl; }" % iface.name)
    o()
    o("    ::android::status_t onTransact(uint32_t code, const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply, uint32_t flags) override;")
    o()
    o("    // The unmarshalling of this interface's own methods, for the stubs of its descendants.")
    for m in iface.methods:
        o("    static ::android::status_t _hidl_%s(::android::hidl::base::V1_0::BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply);" % m.name)
    o()
    o("  private:")
    o("    ::android::sp<%s> _hidl_mImpl;" % iface.name)
    o("};")
    o()
    # passthrough
    o("class Bs%s : public %s, public ::android::hardware::details::PassthroughWrapperTag, public ::android::hardware::details::HidlInstrumentor {" % (n, iface.name))
    o("  public:")
    o("    explicit Bs%s(const ::android::sp<%s>& impl);" % (n, iface.name))
    o("    // How many oneway calls may wait on the task thread.")
    o("    static constexpr size_t kOnewayQueueLimit = ::android::hardware::details::TaskRunner::kDefaultLimit;")
    o()
    emit_override_decls(o, iface)
    o()
    o("  private:")
    o("    const ::android::sp<%s> mImpl;" % iface.name)
    o("    ::android::hardware::details::TaskRunner mOnewayQueue;")
    o("};")
    o()
    close_ns(o, pkg)
    return o.text()


def instr(o, ins, event, iface, m, indent):
    p = " " * indent
    o(p + "%s->report(::android::hardware::details::InstrumentationEvent::%s, \"%s\", \"%s\", \"%s\", \"%s\", nullptr);" % (ins, event, iface.package.name, iface.package.version, iface.name, m.name))


def gen_source(iface):
    pkg = iface.package
    n = iface.name[1:]
    q = iface.qualified()
    o = Out()
    o("// Generated from %s.hal of %s. Do not edit." % (iface.name, pkg.fqname))
    o("#include <%s/IHw%s.h>" % (pkg.path, n))
    o("#include <android/log.h>")
    o("#include <hidl/ServiceManagement.h>")
    o("#include <string.h>")
    o()
    open_ns(o, pkg)
    o()
    o("const char* %s::descriptor = \"%s\";" % (iface.name, iface.descriptor()))
    o()
    o("const uint8_t k%sHash[32] = %s;" % (iface.name, hash_init(hal_hash(iface))))
    o()
    chain = iface.chain()
    o("::android::hardware::Return<void> %s::interfaceChain(interfaceChain_cb _hidl_cb) {" % iface.name)
    o("    _hidl_cb({%s});" % ", ".join(["%s::descriptor" % i.qualified() for i in chain] + ["::android::hidl::base::V1_0::IBase::descriptor"]))
    o("    return ::android::hardware::Void();")
    o("}")
    o()
    o("::android::hardware::Return<void> %s::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {" % iface.name)
    o("    _hidl_cb(descriptor);")
    o("    return ::android::hardware::Void();")
    o("}")
    o()
    o("::android::hardware::Return<void> %s::getHashChain(getHashChain_cb _hidl_cb) {" % iface.name)
    o("    const uint8_t* hashes[] = {%s};" % ", ".join(["%s::k%sHash" % (i.package.namespace, i.name) for i in chain] + ["::android::hidl::base::V1_0::kIBaseHash"]))
    o("    ::android::hardware::hidl_vec<::android::hardware::hidl_array<uint8_t, 32>> chain(%d);" % (len(chain) + 1))
    o("    for (size_t i = 0; i < chain.size(); ++i) memcpy(chain[i].data(), hashes[i], 32);")
    o("    _hidl_cb(chain);")
    o("    return ::android::hardware::Void();")
    o("}")
    o()
    for anc in [iface] + ancestors(iface):
        o("::android::hardware::Return<::android::sp<%s>> %s::castFrom(const ::android::sp<%s>& parent, bool emitError) {" % (q, iface.name, anc.qualified()))
        if anc is iface:
            o("    (void)emitError;")
            o("    return parent;")
        else:
            o("    return ::android::hardware::details::castInterface<%s, %s, BpHw%s>(parent, \"%s\", emitError);" % (iface.name, anc.qualified(), n, iface.descriptor()))
        o("}")
        o()
    # service management
    o("::android::sp<%s> %s::tryGetService(const std::string& serviceName, bool getStub) {" % (iface.name, iface.name))
    o("    return ::android::hardware::details::getServiceInternal<%s, BpHw%s>(descriptor, serviceName, false, getStub);" % (iface.name, n))
    o("}")
    o()
    o("::android::sp<%s> %s::getService(const std::string& serviceName, bool getStub) {" % (iface.name, iface.name))
    o("    return ::android::hardware::details::getServiceInternal<%s, BpHw%s>(descriptor, serviceName, true, getStub);" % (iface.name, n))
    o("}")
    o()
    if pkg.fqname != "android.hidl.manager@1.0":
        o("::android::status_t %s::registerAsService(const std::string& serviceName) {" % iface.name)
        o("    return ::android::hardware::details::registerAsServiceInternal(this, serviceName);")
        o("}")
        o()
        o("bool %s::registerForNotifications(const std::string& serviceName, const ::android::sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {" % iface.name)
        o("    return ::android::hardware::details::registerForNotificationsInternal(descriptor, serviceName, notification);")
        o("}")
        o()
    # proxy
    o("BpHw%s::BpHw%s(const ::android::sp<::android::hardware::IBinder>& remote)" % (n, n))
    o("    : BpHwRefBase(remote), HidlInstrumentor(\"%s\", \"%s\") {}" % (pkg.fqname, iface.name))
    o()
    for code, m, decl in iface.all_methods():
        ret, args = inherited_sig(m, decl)
        o("%s BpHw%s::%s(%s) {" % (ret, n, m.name, args))
        call = ", ".join([a for _, a in m.args] + (["_hidl_cb"] if m.results and not m.elided() else []))
        o("    return %s::BpHw%s::_hidl_%s(this, this%s);" % (decl.package.namespace, decl.name[1:], m.name, (", " + call) if call else ""))
        o("}")
        o()
    for name, sig, call in base_methods():
        sig2 = sig.replace(" %s(" % name, " BpHw%s::%s(" % (n, name), 1)
        extra = {"linkToDeath": "this, this, ", "unlinkToDeath": "this, "}.get(name, "this" + (", " if call else ""))
        o("%s {" % sig2)
        o("    return ::android::hidl::base::V1_0::BpHwBase::_hidl_%s(%s%s);" % (name, extra, call))
        o("}")
        o()
    for code, m in [(c, m) for c, m, d in iface.all_methods() if d is iface]:
        ret, args = method_sig(m, pkg)
        el = m.elided()
        o("%s BpHw%s::_hidl_%s(::android::hardware::details::BpHwRefBase* _hidl_this, ::android::hardware::details::HidlInstrumentor* _hidl_this_instrumentor%s) {" % (ret, n, m.name, (", " + args) if args else ""))
        o("    ::android::hardware::details::ScopedTrace _hidl_trace(\"HIDL::%s::%s::client\");" % (iface.name, m.name))
        instr(o, "_hidl_this_instrumentor", "CLIENT_API_ENTRY", iface, m, 4)
        o("    ::android::hardware::Parcel _hidl_data;")
        o("    ::android::hardware::Parcel _hidl_reply;")
        o("    ::android::status_t _hidl_err = _hidl_data.writeInterfaceToken(%s::descriptor);" % iface.name)
        uid = [0]
        for t, a in m.args:
            emit_write(o, t, a, "(&_hidl_data)", 4, uid)
        o("    if (_hidl_err == ::android::OK) _hidl_err = _hidl_this->remote()->transact(%d /* %s */, _hidl_data, &_hidl_reply, %s);" % (code, m.name, "::android::hardware::IBinder::FLAG_ONEWAY" if m.oneway else "0"))
        o("    ::android::hardware::Status _hidl_status;")
        if not m.oneway:
            o("    if (_hidl_err == ::android::OK) _hidl_err = ::android::hardware::readStatus(_hidl_reply, &_hidl_status);")
        o("    if (_hidl_err != ::android::OK) _hidl_status = ::android::hardware::Status::fromStatusT(_hidl_err);")
        if m.results:
            o("    if (_hidl_status.isOk()) {")
            vals = []
            for i, (t, r) in enumerate(m.results):
                vals.append(emit_read(o, t, "_hidl_out_%s" % r, "_hidl_reply", 8, uid))
            o("        if (_hidl_err != ::android::OK) _hidl_status = ::android::hardware::Status::fromStatusT(_hidl_err);")
            if el:
                o("        if (_hidl_err == ::android::OK) {")
                instr(o, "_hidl_this_instrumentor", "CLIENT_API_EXIT", iface, m, 12)
                o("            return %s;" % vals[0])
                o("        }")
            else:
                o("        if (_hidl_err == ::android::OK) {")
                o("            _hidl_cb(%s);" % ", ".join(vals))
                o("        }")
            o("    }")
        instr(o, "_hidl_this_instrumentor", "CLIENT_API_EXIT", iface, m, 4)
        if el:
            o("    return ::android::hardware::Return<%s>(_hidl_status);" % el.cpp(pkg))
        else:
            o("    if (!_hidl_status.isOk()) return _hidl_status;")
            o("    return ::android::hardware::Void();")
        o("}")
        o()
    # stub
    o("BnHw%s::BnHw%s(const ::android::sp<%s>& impl)" % (n, n, iface.name))
    o("    : BnHwBase(impl, \"%s\", \"%s\"), _hidl_mImpl(impl) {}" % (pkg.fqname, iface.name))
    o()
    o("BnHw%s::~BnHw%s() = default;" % (n, n))
    o()
    for m in iface.methods:
        el = m.elided()
        o("::android::status_t BnHw%s::_hidl_%s(::android::hidl::base::V1_0::BnHwBase* _hidl_this, const ::android::hardware::Parcel& _hidl_data, ::android::hardware::Parcel* _hidl_reply) {" % (n, m.name))
        o("    ::android::hardware::details::ScopedTrace _hidl_trace(\"HIDL::%s::%s::server\");" % (iface.name, m.name))
        o("    if (!_hidl_data.enforceInterface(%s::descriptor)) return ::android::BAD_TYPE;" % iface.name)
        o("    ::android::status_t _hidl_err = ::android::OK;")
        uid = [0]
        vals = []
        for t, a in m.args:
            vals.append(emit_read(o, t, a, "_hidl_data", 4, uid))
        o("    if (_hidl_err != ::android::OK) return _hidl_err;")
        o("    %s* _hidl_impl = static_cast<%s*>(_hidl_this->getImpl().get());" % (iface.name, iface.name))
        instr(o, "_hidl_this", "SERVER_API_ENTRY", iface, m, 4)
        call = ", ".join(vals)
        if m.oneway:
            o("    _hidl_impl->%s(%s);" % (m.name, call))
            instr(o, "_hidl_this", "SERVER_API_EXIT", iface, m, 4)
            o("    (void)_hidl_reply;")
            o("    return ::android::OK;")
        elif el:
            o("    auto _hidl_out = _hidl_impl->%s(%s);" % (m.name, call))
            o("    if (!_hidl_out.isOk()) return ::android::hardware::writeStatus(_hidl_reply, _hidl_out.status());")
            o("    ::android::hardware::writeStatus(_hidl_reply, ::android::hardware::Status::ok());")
            o("    %s _hidl_value = _hidl_out;" % el.cpp(pkg))
            emit_write(o, el, "_hidl_value", "_hidl_reply", 4, uid)
            instr(o, "_hidl_this", "SERVER_API_EXIT", iface, m, 4)
            o("    return _hidl_err;")
        elif m.results:
            o("    bool _hidl_callbackCalled = false;")
            params = ", ".join("%s %s" % (cpp_arg(t, pkg), r) for t, r in m.results)
            o("    auto _hidl_ret = _hidl_impl->%s(%s%s[&](%s) {" % (m.name, call, ", " if call else "", params))
            o("        if (_hidl_callbackCalled) return;  // a second call is ignored")
            o("        _hidl_callbackCalled = true;")
            o("        ::android::hardware::writeStatus(_hidl_reply, ::android::hardware::Status::ok());")
            for t, r in m.results:
                emit_write(o, t, r, "_hidl_reply", 8, uid)
            o("    });")
            o("    if (!_hidl_callbackCalled) {")
            o("        if (!_hidl_ret.isOk()) return ::android::hardware::writeStatus(_hidl_reply, _hidl_ret.status());")
            o("        __android_log_print(ANDROID_LOG_ERROR, \"HidlService\", \"%s: the implementation did not call back\", \"%s\");" % ("%s", m.name))
            o("        return ::android::UNKNOWN_ERROR;")
            o("    }")
            instr(o, "_hidl_this", "SERVER_API_EXIT", iface, m, 4)
            o("    return _hidl_err;")
        else:
            o("    auto _hidl_ret = _hidl_impl->%s(%s);" % (m.name, call))
            o("    ::android::hardware::writeStatus(_hidl_reply, _hidl_ret.status());")
            instr(o, "_hidl_this", "SERVER_API_EXIT", iface, m, 4)
            o("    return ::android::OK;")
        o("}")
        o()
    o("::android::status_t BnHw%s::onTransact(uint32_t code, const ::android::hardware::Parcel& data, ::android::hardware::Parcel* reply, uint32_t flags) {" % n)
    o("    const bool oneway = (flags & ::android::hardware::IBinder::FLAG_ONEWAY) != 0;")
    o("    switch (code) {")
    for code, m, decl in iface.all_methods():
        o("        case %d /* %s */:" % (code, m.name))
        o("            if (oneway != %s) return ::android::UNKNOWN_ERROR;" % ("true" if m.oneway else "false"))
        o("            return %s::BnHw%s::_hidl_%s(this, data, reply);" % (decl.package.namespace, decl.name[1:], m.name))
    o("        default:")
    o("            return BnHwBase::onTransact(code, data, reply, flags);")
    o("    }")
    o("}")
    o()
    # passthrough
    o("Bs%s::Bs%s(const ::android::sp<%s>& impl)" % (n, n, iface.name))
    o("    : HidlInstrumentor(\"%s\", \"%s\"), mImpl(impl), mOnewayQueue(kOnewayQueueLimit) {}" % (pkg.fqname, iface.name))
    o()
    for code, m, decl in iface.all_methods():
        ret, args = inherited_sig(m, decl)
        o("%s Bs%s::%s(%s) {" % (ret, n, m.name, args))
        o("    ::android::hardware::details::ScopedTrace _hidl_trace(\"HIDL::%s::%s::passthrough\");" % (iface.name, m.name))
        if m.results and not m.elided():
            o("    if (!_hidl_cb) return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_ILLEGAL_ARGUMENT, \"Null synchronous callback passed.\");")
        callargs = []
        for t, a in m.args:
            if t.is_interface:
                o("    auto _hidl_wrapped_%s = ::android::hardware::wrapPassthrough(%s);" % (a, a))
                o("    if (%s != nullptr && _hidl_wrapped_%s == nullptr) {" % (a, a))
                o("        return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED, \"Cannot wrap passthrough interface.\");")
                o("    }")
                callargs.append("_hidl_wrapped_%s" % a)
            else:
                callargs.append(a)
        if m.results and not m.elided():
            callargs.append("_hidl_cb")
        if m.oneway:
            captures = ", ".join(["this"] + ["%s = %s" % ("_hidl_copy_%s" % a, c) for (t, a), c in zip(m.args, callargs)])
            copies = ", ".join("_hidl_copy_%s" % a for _, a in m.args)
            o("    const bool queued = mOnewayQueue.push([%s] {" % captures)
            instr(o, "this", "PASSTHROUGH_ENTRY", iface, m, 8)
            o("        mImpl->%s(%s);" % (m.name, copies))
            instr(o, "this", "PASSTHROUGH_EXIT", iface, m, 8)
            o("    });")
            o("    if (!queued) {")
            o("        return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_TRANSACTION_FAILED, \"Passthrough oneway function queue exceeds maximum size.\");")
            o("    }")
            o("    return ::android::hardware::Void();")
        else:
            instr(o, "this", "PASSTHROUGH_ENTRY", iface, m, 4)
            o("    auto _hidl_return = mImpl->%s(%s);" % (m.name, ", ".join(callargs)))
            instr(o, "this", "PASSTHROUGH_EXIT", iface, m, 4)
            o("    return _hidl_return;")
        o("}")
        o()
    for name, sig, call in base_methods():
        sig2 = sig.replace(" %s(" % name, " Bs%s::%s(" % (n, name), 1)
        o("%s {" % sig2)
        if "_hidl_cb" in call:
            o("    if (!_hidl_cb) return ::android::hardware::Status::fromExceptionCode(::android::hardware::Status::EX_ILLEGAL_ARGUMENT, \"Null synchronous callback passed.\");")
        if name == "setHALInstrumentation":
            o("    configureInstrumentation();")
        if name in ("interfaceChain", "interfaceDescriptor", "getHashChain"):
            o("    return %s::%s(%s);" % (iface.name, name, call))
        else:
            o("    return mImpl->%s(%s);" % (name, call))
        o("}")
        o()
    # registration
    o("namespace {")
    o("__attribute__((constructor)) void static_constructor_%s() {" % n)
    o("    ::android::hardware::details::gBnConstructorMap().set(%s::descriptor, [](void* iface) -> ::android::sp<::android::hardware::IBinder> {" % iface.name)
    o("        return new BnHw%s(static_cast<%s*>(iface));" % (n, iface.name))
    o("    });")
    o("    ::android::hardware::details::gBsConstructorMap().set(%s::descriptor, [](void* iface) -> ::android::sp<::android::hidl::base::V1_0::IBase> {" % iface.name)
    o("        return new Bs%s(static_cast<%s*>(iface));" % (n, iface.name))
    o("    });")
    o("}")
    o()
    o("__attribute__((destructor)) void static_destructor_%s() {" % n)
    o("    ::android::hardware::details::gBnConstructorMap().erase(%s::descriptor);" % iface.name)
    o("    ::android::hardware::details::gBsConstructorMap().erase(%s::descriptor);" % iface.name)
    o("}")
    o("}  // namespace")
    o()
    close_ns(o, pkg)
    return o.text()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    old = None
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            old = f.read()
    if old != text:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--package", action="append", default=[])
    ap.add_argument("--generate", required=True)
    ap.add_argument("--list", action="store_true", help="print the files it would write")
    ap.add_argument("--unfrozen", action="store_true",
                    help="the generated package is not frozen: its hashes are all zero")
    args = ap.parse_args()
    packages = {}
    try:
        for spec in args.package:
            fq, _, d = spec.partition("=")
            load_package(fq, d, packages)
        pkg = packages.get(args.generate)
        if pkg is None:
            raise HalError("package %s not given" % args.generate)
        pkg.unfrozen = args.unfrozen
        files = {}
        files["include/%s/types.h" % pkg.path] = gen_types_header(pkg)
        files["src/%s/types.cpp" % pkg.path] = gen_types_source(pkg)
        for iface in pkg.interfaces:
            files["include/%s/%s.h" % (pkg.path, iface.name)] = gen_interface_header(iface)
            files["include/%s/IHw%s.h" % (pkg.path, iface.name[1:])] = gen_hw_header(iface)
            files["src/%s/%sAll.cpp" % (pkg.path, iface.name[1:])] = gen_source(iface)
    except HalError as e:
        print(e, file=sys.stderr)
        return 1
    if args.list:
        print("\n".join(sorted(files)))
        return 0
    for rel, text in files.items():
        write(os.path.join(args.out, rel), text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
