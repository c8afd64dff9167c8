#pragma once
// The installer service's side of its one connection: fd 3, one end of a SOCK_SEQPACKET socket pair
// whose other end the app holds. Anyone may run the executable, so before anything is read the start
// and the peer are checked; a start that fails any check is refused (no reply, nothing changed).
#include <QByteArray>
#include <QString>
#include <optional>

namespace tessel {
class ManifestSignature;
}

namespace tessel::installer {

inline constexpr int kConnectionFd = 3;

// Where the service runs from: its own service bundle (…/X.app/Contents/XPCServices/N.xpc) and the
// app bundle that contains it (that minus three components).
struct Location {
  QString serviceBundle;
  QString appBundle;
};
// From the service's own executable path (canonical, as /proc/self/exe resolves); none when it is not
// laid out as <X>.app/Contents/XPCServices/<N>.xpc/Contents/MacOS/<exe>.
std::optional<Location> locate(const QString &selfExe, QString *why);

// Why a set-uid or set-gid start is refused; none for an ordinary start.
std::optional<QString> setIdStart();

// Why the peer on fd may not use the service; none when fd is a connected AF_UNIX SOCK_SEQPACKET socket
// whose peer runs as our user, is our parent, and runs an executable inside <appBundle>/Contents/MacOS/
// that is the very file of a bundle passing `signature` (the check install uses). The peer's pid in
// *peerPid.
std::optional<QString> refusePeer(int fd, const QString &appBundle, const ManifestSignature &signature,
                                  qint64 *peerPid);

// One message of at most kMaxMessage bytes; none (why says why) on EOF, an error or a longer message.
std::optional<QByteArray> readMessage(int fd, QString *why);
bool sendMessage(int fd, const QByteArray &bytes);

} // namespace tessel::installer
