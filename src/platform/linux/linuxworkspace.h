#pragma once
#include "../workspace.h"

namespace tessel {

// Workspace on Linux. launch starts the bundle's own executable (CFBundleExecutable, a plain name of a
// regular executable inside Contents/MacOS) as a new, detached instance with exactly the arguments
// given. openFile and openURL hand one absolute path, or one http, https or file URL, to the opener
// program (the build setting TESSEL_OPENER, xdg-open by default) by argv: no shell, and the argument
// can never read as an option. reveal hands the file's folder to the opener. composeMail starts the mail
// program (xdg-email, looked up on PATH at each call unless given as a path) by argv: "--utf8", then
// "--subject" and "--body" each followed by its text (left out when empty), "--attach" and each absolute
// path, and last the recipient as a "mailto:" address, so no text given can read as an option. Nothing
// to bring forward without a window system of our own.
class LinuxWorkspace final : public Workspace {
public:
  explicit LinuxWorkspace(QString opener = defaultOpener(), QString mailer = QStringLiteral("xdg-email"));
  static QString defaultOpener();
  // The arguments composeMail starts the mail program with; none when one of them cannot be passed
  // (an empty recipient, a relative attachment, a NUL character).
  static std::optional<QStringList> mailArguments(const QString &to, const QString &subject, const QString &body,
                                                  const QStringList &attachments);

  bool composeMail(const QString &to, const QString &subject, const QString &body,
                   const QStringList &attachments) override;
  bool reveal(const QString &path) override;

  bool openURL(const QString &url) override;
  bool openFile(const QString &path) override;
  std::optional<QString> launch(const QString &bundlePath, const QStringList &arguments) override;
  void activateApp() override {}

private:
  bool open(const QString &argument);
  QString opener_;
  QString mailer_;
};

} // namespace tessel
