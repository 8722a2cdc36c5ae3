// What makes a file the key storage provider library: an ELF shared object for
// this machine that exports the provider's entry points and carries the release
// version of this program in its version note. Read from the file's bytes, never by loading it: a
// library's constructors would run as root.
#include <elf.h>

#include <cstring>
#include <optional>

#include "base/file.h"
#include "base/format.h"
#include "drivers/ksp/ksp.h"

namespace tolvane::drivers::ksp {

namespace {

#if defined(__x86_64__)
// The value e_machine has to hold. It follows the build target, so an x86-64 build refuses an
// AArch64 library and the reverse.
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "unknown machine"
#endif

// 256 << 20 is 268435456 bytes, 256 MiB. The image is checked as one span in memory, so this
// bounds what reading it can take.
constexpr size_t kMaxLibraryBytes = 256 << 20;
constexpr size_t kMaxVersionBytes = 128;

// A struct at `off` of the image, or nothing when it does not fit.
template <typename T>
std::optional<T> at(base::ByteSpan img, uint64_t off) {
  // Subtracting only after off is known to be in range keeps the unsigned difference from
  // wrapping. With a 100-byte image and off 40, 60 bytes are left, too few for a 64-byte
  // Elf64_Ehdr.
  if (off > img.size() || img.size() - off < sizeof(T)) return std::nullopt;
  T v;
  // Copied out, not cast in place: an offset taken from the file need not be aligned for T.
  std::memcpy(&v, img.data() + off, sizeof(T));
  return v;
}

// Written without off + len, which could wrap for values taken from the file. For size 100, off 90
// and len 20 the test is 20 <= 10, so false; len 0 at off 100 fits.
bool fits(base::ByteSpan img, uint64_t off, uint64_t len) { return off <= img.size() && len <= img.size() - off; }

struct Export {
  unsigned char type = 0;
};

// Walks section headers to the dynamic symbol table, then to the string table it links to, and
// returns name and type of each symbol other modules can bind to. Table order and duplicate names
// are kept. The strings are copies, so the result does not depend on the image staying alive.
base::Result<std::vector<std::pair<std::string, Export>>> dynamicExports(base::ByteSpan img, const Elf64_Ehdr& eh) {
  auto bad = [](std::string_view what) { return base::Errorf("malformed ELF: %s", what); };
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return bad("section header size");
  // e_shnum is a 16-bit field, so the product stays small in 64 bits: at most 65535 * 64 bytes.
  // Once this holds, section(i) is in range for every i below e_shnum.
  if (!fits(img, eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) return bad("section headers outside the file");
  auto section = [&](uint64_t i) { return at<Elf64_Shdr>(img, eh.e_shoff + i * sizeof(Elf64_Shdr)); };
  std::optional<Elf64_Shdr> dynsym;
  for (uint64_t i = 0; i < eh.e_shnum; i++) {
    auto sh = section(i);
    if (sh && sh->sh_type == SHT_DYNSYM) {
      dynsym = sh;
      break;
    }
  }
  if (!dynsym) return bad("no dynamic symbol table");
  // The loop below steps by sizeof(Elf64_Sym), so a table with another entry size would be read at
  // the wrong places.
  if (dynsym->sh_entsize != sizeof(Elf64_Sym) || !fits(img, dynsym->sh_offset, dynsym->sh_size)) {
    return bad("dynamic symbol table outside the file");
  }
  // For a dynamic symbol table sh_link is the section index of its string table. Unchecked, a
  // large index would take unrelated bytes of the file for a section header.
  if (dynsym->sh_link >= eh.e_shnum) return bad("dynamic string table index");
  auto strtab = section(dynsym->sh_link);
  if (!strtab || strtab->sh_type != SHT_STRTAB || !fits(img, strtab->sh_offset, strtab->sh_size)) {
    return bad("dynamic string table outside the file");
  }
  std::string_view names(reinterpret_cast<const char*>(img.data() + strtab->sh_offset), strtab->sh_size);
  std::vector<std::pair<std::string, Export>> out;
  for (uint64_t n = dynsym->sh_size / sizeof(Elf64_Sym), i = 0; i < n; i++) {
    auto sym = at<Elf64_Sym>(img, dynsym->sh_offset + i * sizeof(Elf64_Sym));
    // An undefined section index marks an import, which the library needs rather than offers. The
    // st_name test also keeps substr below from throwing.
    if (!sym || sym->st_shndx == SHN_UNDEF || sym->st_name >= names.size()) continue;
    unsigned char bind = ELF64_ST_BIND(sym->st_info), vis = ELF64_ST_VISIBILITY(sym->st_other);
    // Local symbols and those with hidden or internal visibility cannot be bound from outside, so
    // they do not count as exports.
    if ((bind != STB_GLOBAL && bind != STB_WEAK) || (vis != STV_DEFAULT && vis != STV_PROTECTED)) continue;
    std::string_view rest = names.substr(sym->st_name);
    size_t end = rest.find('\0');
    // No NUL means the name would run off the string table; a NUL at once means the symbol has no
    // name.
    if (end == std::string_view::npos || end == 0) continue;
    Export e;
    e.type = ELF64_ST_TYPE(sym->st_info);
    out.emplace_back(std::string(rest.substr(0, end)), e);
  }
  return out;
}

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Callers pass 32-bit note sizes widened to 64
// bits, so n + 3 cannot wrap.
uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The descriptor of the version note, looked for in every note section: the
// note's owner and type decide, not the section's name.
base::Result<std::string> versionNote(base::ByteSpan img, const Elf64_Ehdr& eh) {
  auto bad = [](std::string_view what) { return base::Errorf("malformed ELF: %s", what); };
  for (uint64_t i = 0; i < eh.e_shnum; i++) {
    auto sh = at<Elf64_Shdr>(img, eh.e_shoff + i * sizeof(Elf64_Shdr));
    if (!sh || sh->sh_type != SHT_NOTE) continue;
    // A damaged note section ends the whole check, even if a later section holds a good version
    // note.
    if (!fits(img, sh->sh_offset, sh->sh_size)) return bad("note section outside the file");
    base::ByteSpan notes = img.subspan(sh->sh_offset, sh->sh_size);
    while (notes.size() >= sizeof(Elf64_Nhdr)) {
      auto nh = at<Elf64_Nhdr>(notes, 0);
      // Owner and descriptor each start on a 4-byte boundary after the 12-byte header. An owner of
      // 6 bytes is padded to 8, which puts the descriptor at 12 + 8 = 20.
      uint64_t name = sizeof(Elf64_Nhdr), desc = name + align4(nh->n_namesz);
      if (nh->n_namesz > notes.size() || desc > notes.size() || nh->n_descsz > notes.size() - desc) {
        return bad("note runs past its section");
      }
      std::string_view owner(reinterpret_cast<const char*>(notes.data() + name), nh->n_namesz);
      // n_namesz counts the terminating NUL, hence the + 1. Matching the length as well keeps a
      // longer owner with the same beginning from passing.
      if (nh->n_type == kVersionNoteType && owner.size() == kVersionNoteOwner.size() + 1 &&
          owner.starts_with(kVersionNoteOwner) && owner.back() == '\0') {
        if (nh->n_descsz == 0 || nh->n_descsz > kMaxVersionBytes) return bad("version note of a wrong size");
        std::string_view text(reinterpret_cast<const char*>(notes.data() + desc), nh->n_descsz);
        size_t nul = text.find('\0');
        if (nul == std::string_view::npos) return bad("version note is not terminated");
        // The first matching note decides; bytes after the first NUL of the descriptor are
        // ignored.
        return std::string(text.substr(0, nul));
      }
      uint64_t next = desc + align4(nh->n_descsz);
      // The last note may lack its final padding: with a 10-byte descriptor at 20 the section can
      // end at 30 while next is 32. Stopping here keeps subspan within its range.
      if (next >= notes.size()) break;
      notes = notes.subspan(next);
    }
  }
  return base::Errorf("does not carry a version note");
}

}  // namespace

// Checks go from header to exports to version, and the first failure is the one reported. Works on
// bytes alone, with no file access.
base::Status checkProviderImage(base::ByteSpan img, std::string_view version) {
  auto eh = at<Elf64_Ehdr>(img, 0);
  // The size test comes first, so the header is looked at only when it is complete.
  // Position-independent executables are ET_DYN too, which is why the exports are checked as well.
  if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_ident[EI_DATA] != ELFDATA2LSB || eh->e_type != ET_DYN || eh->e_machine != kMachine) {
    return base::Fail("not an ELF shared library for this machine");
  }
  auto exports = dynamicExports(img, *eh);
  if (!exports) return base::Fail(exports.error());
  auto find = [&](std::string_view name) -> const Export* {
    for (const auto& [n, e] : *exports) {
      if (n == name) return &e;
    }
    return nullptr;
  };
  for (std::string_view name : kLibraryEntryPoints) {
    const Export* e = find(name);
    // A data symbol with the right name is no entry point, so the type must be a function.
    if (!e || e->type != STT_FUNC) return base::Errorf("does not export the key storage entry point %s", name);
  }
  auto text = versionNote(img, *eh);
  if (!text) return base::Fail(text.error());
  // Compared exactly: unlike in staleDaemon, a leading v makes a difference here.
  if (*text != version) return base::Errorf("carries version %q; this program is %q", *text, version);
  return {};
}

base::Status CheckProviderLibrary(const std::string& path) {
  auto img = base::ReadFileLimited(path, kMaxLibraryBytes);
  if (!img) return base::Errorf("ksp: read provider library: %w", img.error());
  if (auto st = checkProviderImage(*img, DaemonVersion); !st) {
    return base::Errorf("ksp: %s is not a key storage provider library for this program: %w", path, st.error());
  }
  return {};
}

}  // namespace tolvane::drivers::ksp
