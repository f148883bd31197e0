/*
 * Checks that the four version numbers in an ELF file's .fileversion section are read correctly,
 * and that any file without a usable one gives false and four zeros. The files are built programs
 * or small images that ElfBuilder assembles in memory. Versioned() supplies the usual valid image,
 * and Poke() then spoils single header fields of it at fixed offsets, which fit the 64-bit
 * little-endian layout only. Write() puts each image into a file of its own, and Read() hands that
 * to the reader with its outputs filled beforehand, so that values left untouched show up.
 */
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <type_traits>
#include <utility>

#include "MainFormUnit.h"
#include "MyFileUtils.h"
#include "TestEnv.h"

namespace {

// Writes a small ELF file: header, names, the sections' data, then the section header table.
struct ElfBuilder {
  // These two choose the header sizes, field widths and byte order of the ELF structures. Section
  // data is copied as given, whatever the byte order.
  bool is64 = true;
  bool bigEndian = false;
  struct Section {
    QByteArray name;
    std::uint32_t type;
    QByteArray data;
  };
  // An index here is one less than in the file: sections[1] is entry 2 of the section header
  // table, the number EntryOffset() takes.
  QList<Section> sections;  // after the null section; the names table is added last

  // Any integer that is a size, offset or field value, never negative.
  template <class Int>
  void Put(QByteArray &out, Int value, int bytes) const {
    static_assert(std::is_integral_v<Int>);
    // Compares correctly for signed and unsigned types alike; a negative value would become a huge
    // one in the cast below.
    Q_ASSERT(std::cmp_greater_equal(value, 0));
    const auto v = static_cast<std::uint64_t>(value);
    for (int i = 0; i < bytes; ++i) {
      // For 0x0102 in two bytes the shifts are 8, 0 in big-endian order, giving 01 02, and 0, 8 in
      // little-endian order, giving 02 01.
      const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
      out.append(static_cast<char>((v >> shift) & 0xff));
    }
  }

  QByteArray Build() const {
    // A copy, since the names table is appended to it; the builder itself stays unchanged.
    QList<Section> all = sections;
    // The leading zero byte makes offset 0 the empty name, which the null section uses. For
    // Versioned() the names then start at 1, 7, 20 and 26.
    QByteArray names("\0", 1);
    QList<std::uint32_t> nameOffsets;
    for (const Section &s : all) {
      nameOffsets << static_cast<std::uint32_t>(names.size());
      names += s.name + '\0';
    }
    // The table holds its own name too, so that must be added before the table is copied into its
    // section.
    nameOffsets << static_cast<std::uint32_t>(names.size());
    names += QByteArray(".shstrtab") + '\0';
    all << Section{".shstrtab", 3, names};

    const int headerSize = is64 ? 64 : 52;
    const int entrySize = is64 ? 64 : 40;
    QByteArray body;
    QList<std::uint64_t> offsets;
    for (const Section &s : all) {
      // Offsets count from the start of the file, hence the header size. In a 64-bit Versioned()
      // file the data starts at 64, 88, 96 and 99; it ends at 135 and is padded, so the section
      // header table starts at 136.
      offsets << static_cast<std::uint64_t>(headerSize + body.size());
      body += s.data;
    }
    while ((headerSize + body.size()) % 8) body += '\0';
    const auto shoff = static_cast<std::uint64_t>(headerSize + body.size());

    // The literal is split because "\x7fELF" would take the E as a further hex digit.
    QByteArray out(
        "\x7f"
        "ELF",
        4);
    out += static_cast<char>(is64 ? 2 : 1);
    out += static_cast<char>(bigEndian ? 2 : 1);
    out += '\1';
    out += QByteArray(9, '\0');
    Put(out, 2, 2);                 // e_type
    Put(out, is64 ? 62 : 3, 2);     // e_machine
    Put(out, 1, 4);                 // e_version
    Put(out, 0, is64 ? 8 : 4);      // e_entry
    Put(out, 0, is64 ? 8 : 4);      // e_phoff
    Put(out, shoff, is64 ? 8 : 4);  // e_shoff
    Put(out, 0, 4);                 // e_flags
    Put(out, headerSize, 2);        // e_ehsize
    Put(out, 0, 2);                 // e_phentsize
    Put(out, 0, 2);                 // e_phnum
    Put(out, entrySize, 2);         // e_shentsize
    // The null section counts as well: four sections give a count of 5, and the names table, being
    // last, has index 4.
    Put(out, all.size() + 1, 2);    // e_shnum
    Put(out, all.size(), 2);        // e_shstrndx
    Q_ASSERT(out.size() == headerSize);
    out += body;
    // The null section's entry, all zero.
    out += QByteArray(entrySize, '\0');
    for (qsizetype i = 0; i < all.size(); ++i) {
      Put(out, nameOffsets[i], 4);
      Put(out, all[i].type, 4);
      Put(out, 0, is64 ? 8 : 4);  // flags
      Put(out, 0, is64 ? 8 : 4);  // addr
      Put(out, offsets[i], is64 ? 8 : 4);
      Put(out, all[i].data.size(), is64 ? 8 : 4);
      Put(out, 0, 4);  // link
      Put(out, 0, 4);  // info
      Put(out, 1, is64 ? 8 : 4);
      Put(out, 0, is64 ? 8 : 4);
    }
    return out;
  }
};

// Low byte first, in big-endian files too: 2, 0, 1, 11 become 02 00 00 00 01 00 0b 00.
QByteArray VersionWords(int a, int b, int c, int d) {
  QByteArray w;
  for (int v : {a, b, c, d}) {
    w += static_cast<char>(v & 0xff);
    w += static_cast<char>((v >> 8) & 0xff);
  }
  return w;
}

ElfBuilder Versioned(bool is64, bool bigEndian) {
  ElfBuilder b;
  b.is64 = is64;
  b.bigEndian = bigEndian;
  // The tests rely on this order: .fileversion is sections[1] and entry 2 in the file, the names
  // table is entry 4.
  b.sections << ElfBuilder::Section{".text", 1, QByteArray(24, '\x90')}
             << ElfBuilder::Section{".fileversion", 1, VersionWords(2, 0, 1, 11)}
             << ElfBuilder::Section{".data", 1, QByteArray("xyz")};
  return b;
}

struct Version {
  bool ok;
  std::uint16_t major, minor, release, build;
};

Version Read(const QString &file) {
  Version v{};
  // A value no test expects, so that zeros after a failure must have been written by the reader.
  v.major = v.minor = v.release = v.build = 0xdead;
  v.ok = ReadFileVersion(file, v.major, v.minor, v.release, v.build);
  return v;
}

// Bytes of the section header table entry i (64-bit little-endian builds only).
qsizetype EntryOffset(const QByteArray &elf, int i) {
  std::uint64_t shoff = 0;
  // The table's offset is the eight bytes from 40 on, low byte first, so they are gathered from
  // the last one down.
  for (int k = 7; k >= 0; --k) shoff = (shoff << 8) | static_cast<std::uint8_t>(elf[40 + k]);
  return static_cast<qsizetype>(shoff) + i * 64;
}

// Overwrites in place, low byte first; the range must lie within the array.
void Poke(QByteArray &elf, qsizetype at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) elf[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

class TestFileVersion : public QObject {
  Q_OBJECT

  QTemporaryDir dir;

  QString Write(const QByteArray &bytes) {
    static int n = 0;
    const QString name = dir.filePath(QStringLiteral("f%1").arg(++n));
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
      qFatal("cannot write %s", qPrintable(name));
    return name;
  }

  // A failed check returns from this function only; the calling test is marked as failed but runs
  // on.
  void ExpectNone(const QString &file) {
    const Version v = Read(file);
    QVERIFY(!v.ok);
    QCOMPARE(v.major, 0);
    QCOMPARE(v.minor, 0);
    QCOMPARE(v.release, 0);
    QCOMPARE(v.build, 0);
  }

 private Q_SLOTS:
  void initTestCase() { QVERIFY(dir.isValid()); }

  void stampedExecutable() {
    const QString exe = TestEnv::program(QStringLiteral("tests/window/version_fixture_stamped"));
    const Version v = Read(exe);
    QVERIFY(v.ok);
    QCOMPARE(v.major, 2);
    QCOMPARE(v.minor, 0);
    QCOMPARE(v.release, 1);
    QCOMPARE(v.build, 11);
    QCOMPARE(CaptionFor(exe), QStringLiteral("Поиск устройства 2.0.1.11"));
  }

  void plainExecutable() {
    const QString exe = TestEnv::program(QStringLiteral("tests/window/version_fixture_plain"));
    // A missing file has no version either, so without this check the test would pass with no
    // program built.
    QVERIFY(QFile::exists(exe));
    ExpectNone(exe);
    QCOMPARE(CaptionFor(exe), QStringLiteral("Lintaro"));
  }

  void theToolCarriesTheProjectVersion() {
    const QString exe = TestEnv::program(QStringLiteral("window/lintaro"));
    QCOMPARE(CaptionFor(exe), QStringLiteral("Поиск устройства " LINTARO_PROJECT_VERSION));
  }

  void builtFiles_data() {
    QTest::addColumn<bool>("is64");
    QTest::addColumn<bool>("bigEndian");
    QTest::newRow("64-bit little-endian") << true << false;
    QTest::newRow("64-bit big-endian") << true << true;
    QTest::newRow("32-bit little-endian") << false << false;
    QTest::newRow("32-bit big-endian") << false << true;
  }

  void builtFiles() {
    QFETCH(bool, is64);
    QFETCH(bool, bigEndian);
    const QByteArray elf = Versioned(is64, bigEndian).Build();
    const Version v = Read(Write(elf));
    QVERIFY(v.ok);
    QCOMPARE(v.major, 2);
    QCOMPARE(v.minor, 0);
    QCOMPARE(v.release, 1);
    QCOMPARE(v.build, 11);

    // Every shorter prefix loses the section header table, which sits at the end.
    for (qsizetype n = 0; n < elf.size(); ++n) {
      const Version t = Read(Write(elf.left(n)));
      QVERIFY2(!t.ok, qPrintable(QStringLiteral("prefix of %1 bytes").arg(n)));
      QCOMPARE(t.major, 0);
      QCOMPARE(t.build, 0);
    }
  }

  void wordsAreMajorMinorReleaseBuild() {
    ElfBuilder b = Versioned(true, false);
    // Four different words, so a swap shows; 0xfffe also shows a word wrongly taken as signed.
    b.sections[1].data = VersionWords(0x1234, 0xfffe, 7, 0);
    const Version v = Read(Write(b.Build()));
    QVERIFY(v.ok);
    QCOMPARE(v.major, 0x1234);
    QCOMPARE(v.minor, 0xfffe);
    QCOMPARE(v.release, 7);
    QCOMPARE(v.build, 0);
  }

  // Rows made from Versioned() differ from a readable file in one point only, so each stands for
  // one check of the reader.
  void noVersion_data() {
    QTest::addColumn<QByteArray>("bytes");
    ElfBuilder none = Versioned(true, false);
    none.sections.removeAt(1);
    QTest::newRow("no section") << none.Build();
    ElfBuilder longer = Versioned(true, false);
    longer.sections[1].name = ".fileversion2";
    QTest::newRow("longer name") << longer.Build();
    ElfBuilder shorter = Versioned(true, false);
    shorter.sections[1].name = ".fileversio";
    QTest::newRow("shorter name") << shorter.Build();
    ElfBuilder small = Versioned(false, false);
    // Six bytes hold three words; a version needs four, eight bytes.
    small.sections[1].data = QByteArray(6, '\1');
    QTest::newRow("section too small") << small.Build();
    ElfBuilder nobits = Versioned(true, false);
    // Type 8 is a section that takes no space in the file, so its offset and size must not be
    // followed.
    nobits.sections[1].type = 8;
    QTest::newRow("section without data") << nobits.Build();
    QTest::newRow("empty file") << QByteArray();
    QTest::newRow("text file") << QByteArray("Поиск устройства 1.0.0.1\n");
    QTest::newRow("magic only") << QByteArray(
        "\x7f"
        "ELF");
    QByteArray badClass = Versioned(true, false).Build();
    badClass[4] = 3;
    QTest::newRow("unknown class") << badClass;
    QByteArray badData = Versioned(true, false).Build();
    badData[5] = 0;
    QTest::newRow("unknown byte order") << badData;

    const QByteArray good = Versioned(true, false).Build();
    QByteArray e = good;
    // Adding the table's 320 bytes to this offset wraps around to 304, which lies inside the file;
    // a check of the plain sum would let it through.
    Poke(e, 40, 0xfffffffffffffff0ull, 8);
    QTest::newRow("table offset past the end") << e;
    e = good;
    Poke(e, 40, 0, 8);
    QTest::newRow("no table") << e;
    e = good;
    Poke(e, 58, 16, 2);
    QTest::newRow("table entries too small") << e;
    e = good;
    Poke(e, 60, 0xffff, 2);
    QTest::newRow("too many sections") << e;
    e = good;
    Poke(e, 62, 40, 2);
    QTest::newRow("names index out of range") << e;
    e = good;
    // 0xffff says that the real index is in section 0, whose entry is all zero here.
    Poke(e, 62, 0xffff, 2);
    QTest::newRow("extended names index, none given") << e;
    e = good;
    Poke(e, 60, 0, 2);
    QTest::newRow("extended count, none given") << e;
    e = good;
    // The section's offset field. Adding its 8 bytes wraps around to 4.
    Poke(e, EntryOffset(e, 2) + 24, 0xfffffffffffffffcull, 8);
    QTest::newRow("section offset wraps") << e;
    e = good;
    // Starts inside the file, but only 4 of the 8 bytes are left.
    Poke(e, EntryOffset(e, 2) + 24, static_cast<std::uint64_t>(good.size() - 4), 8);
    QTest::newRow("section runs past the end") << e;
    e = good;
    Poke(e, EntryOffset(e, 2), 0x7fffffff, 4);
    QTest::newRow("name offset out of range") << e;
    e = good;
    Poke(e, EntryOffset(e, 4) + 32, 0xffffffffffull, 8);
    QTest::newRow("names table too large") << e;
  }

  void noVersion() {
    QFETCH(QByteArray, bytes);
    ExpectNone(Write(bytes));
  }

  void extendedCountAndIndex() {
    // Section 0 carries the count and the names index when the header says 0 and 0xffff.
    QByteArray e = Versioned(true, false).Build();
    const qsizetype zero = EntryOffset(e, 0);
    // One byte of each header field is enough, as the values are 5 and 4. They must be copied
    // before the header is overwritten below.
    Poke(e, zero + 32, static_cast<std::uint64_t>(e[60]), 8);
    Poke(e, zero + 40, static_cast<std::uint64_t>(e[62]), 4);
    Poke(e, 60, 0, 2);
    Poke(e, 62, 0xffff, 2);
    const Version v = Read(Write(e));
    QVERIFY(v.ok);
    QCOMPARE(v.build, 11);
  }

  void missingFiles() {
    ExpectNone(dir.filePath(QStringLiteral("no such file")));
    ExpectNone(QString());
    ExpectNone(dir.path());
    QCOMPARE(CaptionFor(dir.filePath(QStringLiteral("no such file"))), QStringLiteral("Lintaro"));
  }

  void damagedFilesNeverCrash() {
    const QByteArray good = Versioned(true, false).Build();
    // A fixed seed, so every run damages the same bytes and a failure can be repeated.
    QRandomGenerator rng(20261215);
    for (int round = 0; round < 300; ++round) {
      QByteArray e = good;
      for (int k = 0; k < 4; ++k) e[rng.bounded(e.size())] = static_cast<char>(rng.bounded(256));
      const Version v = Read(Write(e));
      // Damage may miss everything the reader looks at, so success is allowed; only a failure has
      // to leave all four numbers zero.
      if (!v.ok) QCOMPARE(v.major | v.minor | v.release | v.build, 0);
    }
  }
};

// No application object exists here, so whatever these tests call has to work without one.
QTEST_APPLESS_MAIN(TestFileVersion)
#include "tst_fileversion.moc"
