#include "IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <utility>

#include "IntegerText.h"
#include "Messages.h"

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

}  // namespace

TIniFile::Line TIniFile::MakeLine(QByteArray text, QByteArray end) {
  Line l;
  l.text = std::move(text);
  l.end = std::move(end);
  if (std::all_of(l.text.cbegin(), l.text.cend(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return l;
  const QString decoded = QString::fromUtf8(l.text);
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

void TIniFile::Load() {
  lines_.clear();
  oversized_ = false;
  // Only plain files: opening a pipe or a device here could block or read for ever.
  if (!QFileInfo(fileName_).isFile()) return;
  QFile file(fileName_);
  if (!file.open(QIODevice::ReadOnly)) return;
  QByteArray data = file.read(kMaxFileBytes + 1);
  if (data.size() > kMaxFileBytes) {
    oversized_ = true;
    data.truncate(kMaxFileBytes);
  }
  qsizetype pos = 0;
  while (pos < data.size()) {
    const qsizetype nl = data.indexOf('\n', pos);
    QByteArray text, end;
    if (nl < 0) {
      text = data.mid(pos);
      pos = data.size();
    } else {
      text = data.mid(pos, nl - pos);
      end = "\n";
      pos = nl + 1;
    }
    if (text.endsWith('\r')) {
      text.chop(1);
      end.prepend('\r');
    }
    lines_.push_back(MakeLine(std::move(text), std::move(end)));
  }
}

TIniFile::Found TIniFile::Find(const QString &section, const QString &key) const {
  Found found;
  bool inSection = false;
  bool inFirstSection = false;
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    const Line &p = lines_[i];
    if (p.kind == Kind::Section) {
      inSection = SameName(p.name, section);
      inFirstSection = inSection && found.sectionEnd < 0;
      if (inFirstSection) found.sectionEnd = i + 1;
      continue;
    }
    if (!inSection) continue;
    if (p.kind == Kind::Key && SameName(p.name, key)) {
      found.keyLine = i;
      return found;
    }
    // New keys go after the last non-blank line of the first matching section.
    if (inFirstSection && p.kind != Kind::Blank) found.sectionEnd = i + 1;
  }
  return found;
}

QString TIniFile::ReadString(const QString &section, const QString &key, const QString &defaultValue) const {
  const Found found = Find(section, key);
  if (found.keyLine < 0) return defaultValue;
  QString value = lines_[found.keyLine].value;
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

QByteArray TIniFile::LineEnd() const {
  for (const Line &line : lines_)
    if (!line.end.isEmpty()) return line.end;
  return "\n";
}

void TIniFile::WriteString(const QString &section, const QString &key, const QString &value) {
  // Start from the file as it is now, so that whatever else changed in it meanwhile is kept.
  Load();
  // What was read of an oversized file is only a part of it: writing it back would keep a torn
  // fragment, so such a file is started afresh.
  if (oversized_) lines_.clear();
  const QByteArray eol = LineEnd();
  const Found found = Find(section, key);
  if (found.keyLine >= 0) {
    Line &line = lines_[found.keyLine];
    line = MakeLine(line.name.toUtf8() + '=' + ValueBytes(value), line.end.isEmpty() ? eol : line.end);
  } else {
    const Line keyLine = MakeLine(key.toUtf8() + '=' + ValueBytes(value), eol);
    if (found.sectionEnd >= 0) {
      if (lines_[found.sectionEnd - 1].end.isEmpty()) lines_[found.sectionEnd - 1].end = eol;
      lines_.insert(lines_.begin() + found.sectionEnd, keyLine);
    } else {
      if (!lines_.empty() && lines_.back().end.isEmpty()) lines_.back().end = eol;
      lines_.push_back(MakeLine('[' + section.toUtf8() + ']', eol));
      lines_.push_back(keyLine);
    }
  }

  QByteArray data;
  for (const Line &line : lines_) data += line.text + line.end;
  QSaveFile file(fileName_);
  bool ok = file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
  // A short write (file size limit, full disk) is not always reported by commit(): check what reached
  // the disk before the new file replaces the old one.
  ok = ok && file.flush() && file.size() == data.size();
  if (ok) ok = file.commit();
  if (!ok) {
    file.cancelWriting();
    Load();
    throw platform::Error(
        QStringLiteral("Не удается записать в %1").arg(QFileInfo(fileName_).absoluteFilePath()));
  }
  oversized_ = false;
}

void TIniFile::WriteInteger(const QString &section, const QString &key, std::int32_t value) {
  WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString &section, const QString &key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}
