"""Reading the parts of a Windows PE file that the tests look at: the header,
the imported and exported names, and the resources with the version record.

Only what the tests need, and strict about it: anything malformed raises.
"""

import struct

MACHINES = {0x14C: "i386", 0x8664: "amd64"}
RT_VERSION = 16
RT_RCDATA = 10


def _unpack(fmt, data, offset):
    return struct.unpack_from("<" + fmt, data, offset)


class PeImage:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:2] != b"MZ":
            raise ValueError("%s: not an MZ file" % path)
        (pe_offset,) = _unpack("I", data, 0x3C)
        if data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError("%s: no PE signature" % path)
        coff = pe_offset + 4
        machine, sections, _, _, _, optional_size, self.characteristics = _unpack("HHIIIHH", data, coff)
        self.machine = MACHINES.get(machine, hex(machine))
        optional = coff + 20
        (magic,) = _unpack("H", data, optional)
        self.pe32_plus = {0x10B: False, 0x20B: True}[magic]
        (self.subsystem,) = _unpack("H", data, optional + 68)
        directories = optional + (112 if self.pe32_plus else 96)
        (count,) = _unpack("I", data, directories - 4)
        self.directories = [_unpack("II", data, directories + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(sections):
            entry = optional + optional_size + 40 * i
            _, virtual_size, virtual_address, raw_size, raw_pointer = _unpack("8sIIII", data, entry)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(self, rva):
        for address, size, pointer in self.sections:
            if address <= rva < address + size:
                return pointer + rva - address
        raise ValueError("address %#x is in no section" % rva)

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        """{dll name: [imported names, or ordinal numbers]}"""
        rva, size = self.directories[1]
        result = {}
        if size == 0:
            return result
        thunk_format, ordinal_bit = ("Q", 1 << 63) if self.pe32_plus else ("I", 1 << 31)
        thunk_size = struct.calcsize(thunk_format)
        at = self.offset(rva)
        while True:
            lookup, _, _, name, first = _unpack("IIIII", self.data, at)
            if name == 0:
                return result
            names, thunk = [], self.offset(lookup or first)
            while True:
                (entry,) = _unpack(thunk_format, self.data, thunk)
                if entry == 0:
                    break
                names.append(entry & 0xFFFF if entry & ordinal_bit else self.c_string(entry + 2))
                thunk += thunk_size
            result[self.c_string(name)] = names
            at += 20

    def exports(self):
        rva, size = self.directories[0]
        if size == 0:
            return []
        at = self.offset(rva)
        (count,) = _unpack("I", self.data, at + 24)
        (names,) = _unpack("I", self.data, at + 32)
        return [self.c_string(_unpack("I", self.data, self.offset(names) + 4 * i)[0]) for i in range(count)]

    def resources(self):
        """{(type, name, language): bytes}; type and name are numbers or texts."""
        rva, size = self.directories[2]
        if size == 0:
            return {}
        base = self.offset(rva)

        def entries(directory):
            named, numbered = _unpack("HH", self.data, base + directory + 12)
            for i in range(named + numbered):
                name, target = _unpack("II", self.data, base + directory + 16 + 8 * i)
                if name & 0x80000000:
                    (length,) = _unpack("H", self.data, base + (name & 0x7FFFFFFF))
                    start = base + (name & 0x7FFFFFFF) + 2
                    name = self.data[start:start + 2 * length].decode("utf-16-le")
                yield name, target

        found = {}
        for type_id, names in entries(0):
            for name, languages in entries(names & 0x7FFFFFFF):
                for language, leaf in entries(languages & 0x7FFFFFFF):
                    data_rva, data_size = _unpack("II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found[(type_id, name, language)] = self.data[start:start + data_size]
        return found


class VersionNode:
    """One block of a version record: key, value and the blocks inside it."""

    def __init__(self, data, at=0):
        length, value_length, is_text = _unpack("HHH", data, at)
        end = at + length
        key_start = at + 6
        key_end = key_start
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        self.key = data[key_start:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        if is_text:
            raw = data[value_start:value_start + 2 * value_length]
            self.value = raw.decode("utf-16-le").rstrip("\0")
            value_end = value_start + 2 * value_length
        else:
            self.value = data[value_start:value_start + value_length]
            value_end = value_start + value_length
        self.children = []
        child = (value_end + 3) & ~3
        while child < end:
            node = VersionNode(data, child)
            self.children.append(node)
            (child_length,) = _unpack("H", data, child)
            if child_length == 0:
                raise ValueError("empty block in a version record")
            child = (child + child_length + 3) & ~3

    def fixed_file_info(self):
        """The 13 words of the fixed file information."""
        if len(self.value) != 52:
            raise ValueError("fixed file information of %d bytes" % len(self.value))
        return _unpack("13I", self.value, 0)
