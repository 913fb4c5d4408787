// Just enough of an ELF reader to check what a shared object needs and
// exports, and the ABI it was built for, for 32- and 64-bit little-endian
// files.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace elfcheck {

// Reads an ELF file whole into memory and picks out of its section headers the libraries it needs,
// its dynamic symbols, the symbol versions it asks for and its MIPS ABI flags. read_elf checks the
// magic and byte order, takes the header fields, collects the section table, then decodes the
// section types it knows into an ElfInfo; other sections are passed over. The helpers in detail
// fetch numbers and strings by absolute file offset and throw on an offset beyond the end. A file
// without section headers gives just the header fields and empty lists.
struct Symbol {
  std::string name;
  bool defined = false;  ///< has a section (not SHN_UNDEF)
  int binding = 0;       ///< STB_LOCAL 0, STB_GLOBAL 1, STB_WEAK 2
  int type = 0;          ///< STT_FUNC 2, STT_OBJECT 1, ...
};

struct ElfInfo {
  int elf_class = 0;  ///< 1 = 32-bit, 2 = 64-bit
  int data = 0;       ///< 1 = little-endian
  int machine = 0;    ///< e_machine (8 = MIPS, 62 = x86-64)
  std::uint32_t flags = 0;
  std::vector<std::string> needed;
  std::vector<Symbol> dynamic_symbols;
  /// Symbol versions needed, by the file that must define them
  /// (.gnu.version_r), e.g. "libstdc++.so.6" -> {"GLIBCXX_3.4", ...}.
  std::map<std::string, std::vector<std::string>> version_needs;
  /// MIPS ABI flags (.MIPS.abiflags), when the file has them.
  bool has_mips_abiflags = false;
  int mips_isa_level = 0;  ///< 32 for MIPS32
  int mips_isa_rev = 0;    ///< 2 for MIPS32r2
  int mips_fp_abi = 0;     ///< Val_GNU_MIPS_ABI_FP_*: 1 double, 3 soft, 5 xx, ...
};

namespace detail {
// Copying with memcpy lets a field sit at any alignment in the buffer. Bytes are not swapped, so a
// little-endian file needs a little-endian host.
template <class T>
T get(const std::vector<unsigned char>& b, std::size_t off) {
  if (off + sizeof(T) > b.size()) throw std::runtime_error("truncated ELF file");
  T v;
  std::memcpy(&v, b.data() + off, sizeof(T));
  return v;
}
inline std::string str(const std::vector<unsigned char>& b, std::size_t off) {
  if (off >= b.size()) throw std::runtime_error("bad string offset");
  return std::string(reinterpret_cast<const char*>(b.data() + off));
}
}  // namespace detail

inline ElfInfo read_elf(const std::string& path) {
  using namespace detail;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), {});
  // 52 bytes is the 32-bit ELF header; the longer 64-bit one relies on the bounds check in get.
  // The magic is two literals because E is a hex digit and would be taken into the \x7f escape.
  if (b.size() < 52 || std::memcmp(b.data(),
                                   "\x7f"
                                   "ELF",
                                   4) != 0)
    throw std::runtime_error(path + " is not an ELF file");
  ElfInfo info;
  info.elf_class = b[4];
  info.data = b[5];
  // Must come before the first multi-byte read, since get does no byte swapping.
  if (info.data != 1) throw std::runtime_error("only little-endian ELF is read here");
  const bool is64 = info.elf_class == 2;
  info.machine = get<std::uint16_t>(b, 18);
  std::uint64_t shoff;
  std::uint16_t shentsize, shnum;
  if (is64) {
    shoff = get<std::uint64_t>(b, 40);
    info.flags = get<std::uint32_t>(b, 48);
    shentsize = get<std::uint16_t>(b, 58);
    shnum = get<std::uint16_t>(b, 60);
  } else {
    shoff = get<std::uint32_t>(b, 32);
    info.flags = get<std::uint32_t>(b, 36);
    shentsize = get<std::uint16_t>(b, 46);
    shnum = get<std::uint16_t>(b, 48);
  }
  // The fields used from a section header, widened to 64 bits so that the decoding below serves
  // both classes. `link` is the index of a related section, here the string table.
  struct Section {
    std::uint32_t type, link;
    std::uint64_t offset, size, entsize;
  };
  std::vector<Section> sections;
  for (std::uint16_t i = 0; i < shnum; ++i) {
    // Steps by the entry size the file states: with a table at 1000 and entries of 40 bytes,
    // section 2 starts at 1080 and its type is read at 1084.
    const std::size_t s = shoff + std::size_t(i) * shentsize;
    Section sec;
    sec.type = get<std::uint32_t>(b, s + 4);
    if (is64) {
      sec.offset = get<std::uint64_t>(b, s + 24);
      sec.size = get<std::uint64_t>(b, s + 32);
      sec.link = get<std::uint32_t>(b, s + 40);
      sec.entsize = get<std::uint64_t>(b, s + 56);
    } else {
      sec.offset = get<std::uint32_t>(b, s + 16);
      sec.size = get<std::uint32_t>(b, s + 20);
      sec.link = get<std::uint32_t>(b, s + 24);
      sec.entsize = get<std::uint32_t>(b, s + 36);
    }
    sections.push_back(sec);
  }
  // A second pass, because a section may link to a string table that comes later in the table.
  for (const Section& sec : sections) {
    if (sec.type == 6 /* SHT_DYNAMIC */) {
      const std::uint64_t strtab = sections.at(sec.link).offset;
      const std::size_t ent = is64 ? 16 : 8;
      for (std::uint64_t o = sec.offset; o + ent <= sec.offset + sec.size; o += ent) {
        const std::int64_t tag = is64 ? get<std::int64_t>(b, o) : get<std::int32_t>(b, o);
        const std::uint64_t val =
            is64 ? get<std::uint64_t>(b, o + 8) : get<std::uint32_t>(b, o + 4);
        // A null tag ends the list even when the section has room for more entries.
        if (tag == 0) break;
        if (tag == 1 /* DT_NEEDED */) info.needed.push_back(str(b, strtab + val));
      }
    } else if (sec.type == 11 /* SHT_DYNSYM */) {
      const std::uint64_t strtab = sections.at(sec.link).offset;
      const std::size_t ent = is64 ? 24 : 16;
      // Starts one entry in, as symbol 0 is the reserved null symbol.
      for (std::uint64_t o = sec.offset + ent; o + ent <= sec.offset + sec.size; o += ent) {
        Symbol sym;
        const std::uint32_t name = get<std::uint32_t>(b, o);
        // The two classes order the symbol's fields differently, hence the separate offsets here
        // and for the section index.
        const unsigned char st_info = is64 ? b.at(o + 4) : b.at(o + 12);
        const std::uint16_t shndx =
            is64 ? get<std::uint16_t>(b, o + 6) : get<std::uint16_t>(b, o + 14);
        sym.name = str(b, strtab + name);
        // Binding is the high four bits and type the low four: 0x12 gives binding 1 (global) and
        // type 2 (function).
        sym.binding = st_info >> 4;
        sym.type = st_info & 0xf;
        sym.defined = shndx != 0;
        info.dynamic_symbols.push_back(sym);
      }
    } else if (sec.type == 0x6ffffffe /* SHT_GNU_verneed */ && sec.size > 0) {
      // One Verneed a needed file, each with a chain of Vernaux (one a
      // version); both layouts are the same in 32- and 64-bit files.
      const std::uint64_t strtab = sections.at(sec.link).offset;
      for (std::uint64_t o = sec.offset;;) {
        const std::uint16_t count = get<std::uint16_t>(b, o + 2);
        std::vector<std::string>& versions =
            info.version_needs[str(b, strtab + get<std::uint32_t>(b, o + 4))];
        // Offsets in these chains count from the record that holds them, not from the section's
        // start.
        std::uint64_t aux = o + get<std::uint32_t>(b, o + 8);
        for (std::uint16_t i = 0; i < count; ++i) {
          versions.push_back(str(b, strtab + get<std::uint32_t>(b, aux + 8)));
          aux += get<std::uint32_t>(b, aux + 12);
        }
        const std::uint32_t next = get<std::uint32_t>(b, o + 12);
        // The file chain ends at a zero offset, whereas the versions of one file are counted.
        if (next == 0) break;
        o += next;
      }
    } else if (sec.type == 0x7000002a /* SHT_MIPS_ABIFLAGS */) {
      info.has_mips_abiflags = true;
      info.mips_isa_level = b.at(sec.offset + 2);
      info.mips_isa_rev = b.at(sec.offset + 3);
      info.mips_fp_abi = b.at(sec.offset + 7);
    }
  }
  return info;
}

}  // namespace elfcheck
