#pragma once
// Support mail: the exported event log written into a file of our own, "support.mail" logged, and the
// user's mail program opened with a message to the support mailbox carrying that file; without a mail
// program the file is shown in the file manager instead.
//
// The file lives in a private folder ("support" in the caches folder, 0700, the user's own, never a
// link), is written whole under a fresh name and renamed into place (0600): whatever stood at its name
// before, a planted link included, is replaced and never followed. A failed write is ignored; the
// message is offered without the file then. Main thread.
#include <QByteArray>
#include <QString>
#include <optional>

namespace tessel {

struct Platform;

class SupportMail {
public:
  static constexpr const char *kFileName = "tesselvpn-log.txt";

  // `platform` must outlive the object.
  explicit SupportMail(Platform &platform) : platform_(platform) {}

  // The support mailbox (the build setting TESSEL_SUPPORT_MAIL).
  static QString mailbox();
  // The private folder; none when the platform names no caches folder.
  std::optional<QString> folder() const;
  // Writes the bytes as the attachment file; its path, or none when it could not be written (the
  // folder could not be made private, is a link or another user's, or a write failed).
  std::optional<QString> writeAttachment(const QByteArray &bytes) const;
  // The whole action: the file, the event, the mail program (else the file shown).
  void compose() const;

private:
  Platform &platform_;
};

} // namespace tessel
