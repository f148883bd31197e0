#include "IniFile.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <utility>

#include "Error.h"
#include "IntegerText.h"

namespace {

bool IsBlank(char16_t c) {
  return c <= u' ';
}

QStringView Trimmed(QStringView s) {
  qsizetype b = 0, e = s.size();
  while (b < e && IsBlank(s[b].unicode())) ++b;
  while (e > b && IsBlank(s[e - 1].unicode())) --e;
  return s.mid(b, e - b);
}

bool SameName(const QString &a, const QString &b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A value is one line of the file: line breaks inside it would turn into lines of their own.
QByteArray ValueBytes(const QString &value) {
  QString v = value;
  v.replace(u'\r', u' ');
  v.replace(u'\n', u' ');
  return v.toUtf8();
}

// Reads a device line by line: text without its line end, and the end ("\n", "\r\n", or what the
// last line has). False when the device fails before its end.
template <typename F>
bool ForEachLine(QIODevice &in, F &&f) {
  for (;;) {
    QByteArray text = in.readLine();
    if (text.isEmpty()) return in.atEnd();
    QByteArray end;
    if (text.endsWith('\n')) {
      text.chop(1);
      end = "\n";
    }
    if (text.endsWith('\r')) {
      text.chop(1);
      end.prepend('\r');
    }
    f(text, end);
  }
}

}  // namespace

TIniFile::Line TIniFile::ParseLine(const QByteArray &text) {
  Line l;
  if (std::all_of(text.cbegin(), text.cend(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return l;
  const QString decoded = QString::fromUtf8(text);
  const QStringView line = Trimmed(decoded);
  if (line.isEmpty()) return l;
  l.kind = Kind::Other;
  if (line.startsWith(u'[')) {
    const qsizetype close = line.indexOf(u']');
    l.kind = Kind::Section;
    l.name = Trimmed(close < 0 ? line.mid(1) : line.mid(1, close - 1)).toString();
    return l;
  }
  const qsizetype eq = line.indexOf(u'=');
  if (eq <= 0) return l;
  l.kind = Kind::Key;
  l.name = Trimmed(line.left(eq)).toString();
  l.value = Trimmed(line.mid(eq + 1)).toString();
  return l;
}

TIniFile::TIniFile(QString fileName) : fileName_(std::move(fileName)) {
  Load();
}

TIniFile TIniFile::FromBytes(const QByteArray &data) {
  TIniFile ini{QString()};
  QBuffer buffer;
  buffer.setData(data);
  if (buffer.open(QIODevice::ReadOnly)) ini.LoadFrom(buffer);
  return ini;
}

void TIniFile::Load() {
  entries_.clear();
  lineCount_ = 0;
  lineEnd_ = "\n";
  lastLineEnded_ = true;
  loadedSize_ = -1;
  // Only plain files: opening a pipe or a device here could block or read for ever.
  if (fileName_.isEmpty() || !QFileInfo(fileName_).isFile()) return;
  QFile file(fileName_);
  if (!file.open(QIODevice::ReadOnly)) return;
  LoadFrom(file);
  loadedSize_ = file.size();
}

void TIniFile::LoadFrom(QIODevice &in) {
  bool endKnown = false;
  qint64 section = -1;  // index in entries_ of the section the lines belong to
  ForEachLine(in, [&](const QByteArray &text, const QByteArray &end) {
    const qint64 index = lineCount_++;
    lastLineEnded_ = !end.isEmpty();
    if (!endKnown && !end.isEmpty()) {
      lineEnd_ = end;
      endKnown = true;
    }
    Line l = ParseLine(text);
    if (l.kind == Kind::Blank) return;
    if (l.kind == Kind::Section) {
      section = static_cast<qint64>(entries_.size());
      entries_.push_back({index, Kind::Section, std::move(l.name), QString(), index + 1});
      return;
    }
    // New keys go after the last non-blank line of their section.
    if (section >= 0) entries_[static_cast<std::size_t>(section)].afterLast = index + 1;
    if (l.kind == Kind::Key) entries_.push_back({index, Kind::Key, std::move(l.name), std::move(l.value), 0});
  });
}

TIniFile::Found TIniFile::Find(const QString &section, const QString &key) const {
  Found found;
  bool inSection = false;
  for (const Entry &e : entries_) {
    if (e.kind == Kind::Section) {
      inSection = SameName(e.name, section);
      if (inSection && found.sectionEnd < 0) found.sectionEnd = e.afterLast;
      continue;
    }
    if (inSection && SameName(e.name, key)) {
      found.keyLine = e.line;
      return found;
    }
  }
  return found;
}

QString TIniFile::ReadString(const QString &section, const QString &key, const QString &defaultValue) const {
  const Found found = Find(section, key);
  if (found.keyLine < 0) return defaultValue;
  QString value;
  for (const Entry &e : entries_)
    if (e.line == found.keyLine) value = e.value;
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    value = value.mid(1, value.size() - 2);
  if (value.size() > kMaxValueLength) value.truncate(kMaxValueLength);
  return value;
}

std::int32_t TIniFile::ReadInteger(const QString &section, const QString &key,
                                   std::int32_t defaultValue) const {
  return TextToInt(ReadString(section, key, QString())).value_or(defaultValue);
}

bool TIniFile::ReadBool(const QString &section, const QString &key, bool defaultValue) const {
  return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::CopyWith(QIODevice &out, const Found &found, const QByteArray &keyLine) const {
  bool ok = true;
  auto put = [&](const QByteArray &bytes) { ok = ok && out.write(bytes) == bytes.size(); };
  if (loadedSize_ >= 0) {
    QFile in(fileName_);
    if (!in.open(QIODevice::ReadOnly)) return false;
    qint64 index = 0;
    const bool read = ForEachLine(in, [&](const QByteArray &text, const QByteArray &end) {
      if (index == found.keyLine) {
        put(keyLine + (end.isEmpty() ? lineEnd_ : end));
      } else {
        // Every line the tool does not own goes over byte for byte.
        put(text);
        put(index + 1 == found.sectionEnd && end.isEmpty() ? lineEnd_ : end);
      }
      if (found.keyLine < 0 && index + 1 == found.sectionEnd) put(keyLine + lineEnd_);
      ++index;
    });
    // The file must still be the one the positions were found in.
    if (!read || index != lineCount_ || in.size() != loadedSize_) return false;
  }
  return ok;
}

void TIniFile::WriteString(const QString &section, const QString &key, const QString &value) {
  const auto fail = [this] {
    Load();
    throw platform::Error(
        QStringLiteral("Не удается записать в %1").arg(QFileInfo(fileName_).absoluteFilePath()));
  };
  // Start from the file as it is now, so that whatever else changed in it meanwhile is kept.
  for (int round = 0;; ++round) {
    Load();
    if (loadedSize_ < 0 && QFileInfo::exists(fileName_)) fail();  // there, but not readable: keep it
    const Found found = Find(section, key);
    QByteArray keyLine;
    if (found.keyLine >= 0) {
      for (const Entry &e : entries_)
        if (e.line == found.keyLine) keyLine = e.name.toUtf8() + '=' + ValueBytes(value);
    } else {
      keyLine = key.toUtf8() + '=' + ValueBytes(value);
    }
    QSaveFile file(fileName_);
    bool ok = file.open(QIODevice::WriteOnly);
    const bool copied = ok && CopyWith(file, found, keyLine);
    if (ok && copied && found.keyLine < 0 && found.sectionEnd < 0) {
      QByteArray tail;
      if (lineCount_ > 0 && !lastLineEnded_) tail += lineEnd_;
      tail += '[' + section.toUtf8() + ']' + lineEnd_ + keyLine + lineEnd_;
      ok = file.write(tail) == tail.size();
    }
    ok = ok && copied;
    // A short write (file size limit, full disk) is not always reported by commit(): check what reached
    // the disk before the new file replaces the old one.
    ok = ok && file.flush() && file.size() == file.pos();
    if (ok) ok = file.commit();
    if (ok) break;
    file.cancelWriting();
    // Changed under our feet while it was copied: once more from the file as it is now.
    if (round < 2 && file.error() == QFileDevice::NoError && copied == false) continue;
    fail();
  }
  Load();
}

void TIniFile::WriteInteger(const QString &section, const QString &key, std::int32_t value) {
  WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString &section, const QString &key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}
