/*
 * Gets the version by following the ELF structures from one to the next: identification bytes,
 * file header, section header table, section names, and at last the eight bytes of the wanted
 * section. ElfFile fetches each piece with a bounds check, and Fields decodes numbers from the
 * fetched buffer. A step that fails returns no value, which ends the search and becomes false in
 * ReadFileVersion.
 */
#include "MyFileUtils.h"

#include <QByteArray>
#include <QFile>
#include <optional>

namespace {

constexpr char kSectionName[] = ".fileversion";
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint16_t kShnXindex = 0xffff;
// Tables larger than these are not a real executable's; they are refused rather than read into memory.
constexpr std::uint64_t kMaxSectionCount = 1u << 20;
constexpr std::uint64_t kMaxSectionHeaderSize = 256;
constexpr std::uint64_t kMaxNamesSize = 16u << 20;

// Bounds-checked reads from one file; any read outside it fails.
class ElfFile {
 public:
  explicit ElfFile(QFile &file) : file_(file), size_(static_cast<std::uint64_t>(file.size())) {}

  std::uint64_t size() const { return size_; }

  std::optional<QByteArray> Read(std::uint64_t offset, std::uint64_t length) {
    // The second test subtracts instead of adding: offset + length could wrap around for large
    // 64-bit values from a damaged file, while size_ - offset cannot once the first test has
    // passed.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    if (!file_.seek(static_cast<qint64>(offset))) return std::nullopt;
    QByteArray data = file_.read(static_cast<qint64>(length));
    // The size was taken at construction, so a file that shrinks afterwards, or a read error,
    // shows up here as a short read.
    if (static_cast<std::uint64_t>(data.size()) != length) return std::nullopt;
    return data;
  }

 private:
  QFile &file_;
  std::uint64_t size_;
};

// Reads integers of the file's byte order out of a buffer whose size the caller has checked.
class Fields {
 public:
  Fields(const QByteArray &data, bool bigEndian) : data_(data), big_(bigEndian) {}

  // Takes the most significant byte first, from whichever end holds it: the bytes 34 12 give
  // 0x1234 in little-endian order and 0x3412 in big-endian order. `bytes` may be at most 8.
  std::uint64_t Uint(qsizetype offset, int bytes) const {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const auto b = static_cast<std::uint8_t>(data_[offset + (big_ ? i : bytes - 1 - i)]);
      v = (v << 8) | b;
    }
    return v;
  }

 private:
  // A reference, so the buffer must outlive this object.
  const QByteArray &data_;
  bool big_;
};

// Wide enough for both ELF classes; `name` is an offset into the section name table, not text.
struct SectionHeader {
  std::uint32_t name;
  std::uint32_t type;
  std::uint64_t offset;
  std::uint64_t size;
  std::uint32_t link;
};

// The sizes the ELF class prescribes. sectionHeaderSize is the least an entry may have; the step
// from one entry to the next comes from the file.
struct Layout {
  bool is64;
  std::uint64_t headerSize;
  qsizetype sectionHeaderSize;
};

// The first two fields lie alike in both classes; the others move because 64-bit entries have
// wider fields before them. The caller must have checked that a whole entry follows `at`.
SectionHeader ParseSectionHeader(const Fields &f, qsizetype at, bool is64) {
  SectionHeader h{};
  h.name = static_cast<std::uint32_t>(f.Uint(at + 0, 4));
  h.type = static_cast<std::uint32_t>(f.Uint(at + 4, 4));
  if (is64) {
    h.offset = f.Uint(at + 24, 8);
    h.size = f.Uint(at + 32, 8);
    h.link = static_cast<std::uint32_t>(f.Uint(at + 40, 4));
  } else {
    h.offset = f.Uint(at + 16, 4);
    h.size = f.Uint(at + 20, 4);
    h.link = static_cast<std::uint32_t>(f.Uint(at + 24, 4));
  }
  return h;
}

std::optional<QByteArray> ReadVersionSection(ElfFile &elf) {
  const std::optional<QByteArray> ident = elf.Read(0, 16);
  // The literal is split because a hexadecimal escape takes in every hex digit after it, and 'E'
  // is one.
  if (!ident || !ident->startsWith("\x7f"
                                   "ELF"))
    return std::nullopt;
  const char elfClass = ident->at(4);
  const char elfData = ident->at(5);
  if ((elfClass != 1 && elfClass != 2) || (elfData != 1 && elfData != 2)) return std::nullopt;
  const Layout layout = elfClass == 2 ? Layout{true, 64, 64} : Layout{false, 52, 40};
  const std::optional<QByteArray> header = elf.Read(0, layout.headerSize);
  if (!header) return std::nullopt;
  const Fields hf(*header, elfData == 2);

  const std::uint64_t shoff = layout.is64 ? hf.Uint(40, 8) : hf.Uint(32, 4);
  // Entry size, entry count and name table index follow each other from here, two bytes each.
  const qsizetype base = layout.is64 ? 58 : 46;
  const std::uint64_t shentsize = hf.Uint(base, 2);
  std::uint64_t shnum = hf.Uint(base + 2, 2);
  std::uint64_t shstrndx = hf.Uint(base + 4, 2);
  if (shoff == 0 || shentsize < static_cast<std::uint64_t>(layout.sectionHeaderSize) ||
      shentsize > kMaxSectionHeaderSize)
    return std::nullopt;

  // Section 0 holds the real count and string table index when they do not fit the header.
  const std::optional<QByteArray> first = elf.Read(shoff, shentsize);
  if (!first) return std::nullopt;
  const SectionHeader zero = ParseSectionHeader(Fields(*first, elfData == 2), 0, layout.is64);
  if (shnum == 0) shnum = zero.size;
  if (shstrndx == kShnXindex) shstrndx = zero.link;
  // Tested after both replacements, so values from section 0 are checked too. The limits keep the
  // table read below at no more than 2^20 * 256 bytes, or 256 MiB.
  if (shnum == 0 || shnum > kMaxSectionCount || shstrndx >= shnum) return std::nullopt;

  const std::optional<QByteArray> table = elf.Read(shoff, shnum * shentsize);
  if (!table) return std::nullopt;
  const Fields tf(*table, elfData == 2);
  auto section = [&](std::uint64_t i) {
    return ParseSectionHeader(tf, static_cast<qsizetype>(i * shentsize), layout.is64);
  };

  const SectionHeader strtabHeader = section(shstrndx);
  if (strtabHeader.type == kShtNobits || strtabHeader.size > kMaxNamesSize) return std::nullopt;
  const std::optional<QByteArray> names = elf.Read(strtabHeader.offset, strtabHeader.size);
  if (!names) return std::nullopt;

  // Comparing the NUL as well demands the whole name: ".fileversion2" does not match. Near the end
  // of the table mid() returns fewer bytes, which cannot match either.
  const QByteArray wanted(kSectionName, sizeof kSectionName);  // with its terminating NUL
  for (std::uint64_t i = 1; i < shnum; ++i) {
    const SectionHeader h = section(i);
    if (h.name >= static_cast<std::uint64_t>(names->size())) continue;
    if (names->mid(h.name, wanted.size()) != wanted) continue;
    // The first section of this name decides, with no search for another. A NOBITS section has no
    // bytes in the file; one longer than 8 bytes is accepted and its start used.
    if (h.type == kShtNobits || h.size < 8) return std::nullopt;
    return elf.Read(h.offset, 8);
  }
  return std::nullopt;
}

}  // namespace

bool ReadFileVersion(const QString &fileName, std::uint16_t &major, std::uint16_t &minor,
                     std::uint16_t &release, std::uint16_t &build) {
  major = minor = release = build = 0;
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) return false;
  ElfFile elf(file);
  const std::optional<QByteArray> words = ReadVersionSection(elf);
  if (!words) return false;
  // The words are little-endian even in a big-endian file, hence the fixed false: 01 00 03 00
  // begins version 1.3.
  const Fields f(*words, false);
  major = static_cast<std::uint16_t>(f.Uint(0, 2));
  minor = static_cast<std::uint16_t>(f.Uint(2, 2));
  release = static_cast<std::uint16_t>(f.Uint(4, 2));
  build = static_cast<std::uint16_t>(f.Uint(6, 2));
  return true;
}
