#pragma once

// The settings file's INI format, kept by hand rather than through QSettings: QSettings rewrites the
// whole file in its own order and escapes values, while the user's file must keep every other line,
// key and section exactly as it was and store values as plain text.
//
// Reading follows the classic profile rules: section and key names match ignoring case, the first of
// duplicate keys wins, values come back without blanks around them, without one pair of matching outer
// quotes, and at most 2047 characters long. Lines without '=' and lines outside any section are kept but
// never read. Writing replaces the value in place as "Key=value", or adds the key at the end of its
// section (the section at the end of the file); each write streams the file, whatever its size, into a
// new one that then replaces it, copying every other line byte for byte, so a failure leaves the file
// as it was.

#include <QByteArray>
#include <QString>

class QIODevice;
#include <cstdint>
#include <vector>

class TIniFile {
 public:
  // A file this large is not one this tool wrote; it is still read and kept whole.
  static constexpr qint64 kMaxFileBytes = 1 << 20;
  static constexpr int kMaxValueLength = 2047;

  // Reads the file now; a missing or unreadable file reads as empty.
  explicit TIniFile(QString fileName);

  // The same reading rules over bytes, without a file (nothing can be written to it).
  static TIniFile FromBytes(const QByteArray &data);

  const QString &FileName() const { return fileName_; }

  QString ReadString(const QString &section, const QString &key, const QString &defaultValue) const;
  // Decimal with an optional sign, or hexadecimal after '$' or "0x"; anything else, an empty value
  // included, gives the default.
  std::int32_t ReadInteger(const QString &section, const QString &key, std::int32_t defaultValue) const;
  // True for any non-zero integer.
  bool ReadBool(const QString &section, const QString &key, bool defaultValue) const;

  // Each throws platform::Error naming the file when it cannot be written.
  void WriteString(const QString &section, const QString &key, const QString &value);
  void WriteInteger(const QString &section, const QString &key, std::int32_t value);
  void WriteBool(const QString &section, const QString &key, bool value);

 private:
  enum class Kind { Blank, Other, Section, Key };
  struct Line {
    Kind kind = Kind::Blank;
    QString name;   // of a section or key, trimmed
    QString value;  // of a key, trimmed
  };
  static Line ParseLine(const QByteArray &text);
  // Sections and keys by line number; other lines are only counted.
  struct Entry {
    qint64 line = 0;
    Kind kind = Kind::Key;
    QString name;
    QString value;
    qint64 afterLast = 0;  // of a section: the line after its last non-blank line
  };
  struct Found {
    qint64 keyLine = -1;     // the line of the key, -1 when absent
    qint64 sectionEnd = -1;  // where a new key of the first matching section goes, -1 without section
  };

  void Load();
  void LoadFrom(QIODevice &in);
  Found Find(const QString &section, const QString &key) const;
  // Streams the file into `out` with the key's line replaced or added.
  bool CopyWith(QIODevice &out, const Found &found, const QByteArray &keyLine) const;

  QString fileName_;
  std::vector<Entry> entries_;
  qint64 lineCount_ = 0;
  QByteArray lineEnd_ = "\n";  // the file's own line end, for lines we add
  bool lastLineEnded_ = true;
  qint64 loadedSize_ = -1;  // the size of the file as read, -1 when there was none
};
