#pragma once

// The key that the Modbus server and its clients on other machines share, its file, and the TLS settings
// both ends use with it. The key itself is never written anywhere but its own file.

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <optional>

class QSslSocket;

namespace platform::ole {

// Length of a key made by CreateKeyFile; a key file may hold from kMinKeyBytes to kMaxKeyBytes.
inline constexpr int kKeyBytes = 32;
inline constexpr int kMinKeyBytes = 16;
inline constexpr int kMaxKeyBytes = 64;

class PreSharedKey {
 public:
  PreSharedKey() = default;
  explicit PreSharedKey(QByteArray bytes) : bytes_(std::move(bytes)) {}
  PreSharedKey(const PreSharedKey &) = default;
  PreSharedKey &operator=(const PreSharedKey &other);
  PreSharedKey(PreSharedKey &&) = default;
  PreSharedKey &operator=(PreSharedKey &&other) noexcept;
  // Overwrites the bytes in memory.
  ~PreSharedKey();

  bool isNull() const { return bytes_.isEmpty(); }
  const QByteArray &bytes() const { return bytes_; }

 private:
  void wipe();
  QByteArray bytes_;
};

// The client's TLS identity. TLS 1.2 sends it in clear, so it is the same text for every key: anything
// derived from the key would let a listener test guesses of a weak key offline.
QByteArray PskIdentity();

// ~/.config/Quorna/quornasrv.key (the generic configuration folder of the user).
QString DefaultKeyPath();

// The text of a key file: hex digits or base64, surrounding white space ignored.
std::optional<PreSharedKey> ParseKey(const QByteArray &text, QString *error);

// Reads a key file. Refuses a file that other users may read or that belongs to another user.
// *missing tells a file that does not exist from other failures.
std::optional<PreSharedKey> LoadKey(const QString &path, QString *error, bool *missing = nullptr);

// Writes a new random key as hex, mode 0600, making the folder when needed (0700; /etc/quornasrv 0750 with
// the group quornasrv, for the system service). An existing file is replaced only with overwrite;
// otherwise that is an error.
bool CreateKeyFile(const QString &path, bool overwrite, QString *error);

// TLS 1.2 with pre-shared-key cipher suites only (with ephemeral key exchange), no certificates: a peer
// without the key cannot complete the handshake. The Qt client never offers a pre-shared key in a TLS 1.3
// handshake, so 1.3 is not used.
QSslConfiguration PskTlsConfiguration();

// Whether an encrypted socket's session was authenticated by a pre-shared key.
bool IsPskSession(const QSslSocket &socket);

}  // namespace platform::ole
