#pragma once
#include "../workspace.h"

namespace tessel {

// Workspace on Linux. launch starts the bundle's own executable (CFBundleExecutable, a plain name of a
// regular executable inside Contents/MacOS) as a new, detached instance with exactly the arguments
// given. openFile and openURL hand one absolute path, or one http, https or file URL, to the opener
// program (the build setting TESSEL_OPENER, xdg-open by default) by argv: no shell, and the argument
// can never read as an option. Nothing to bring forward without a window system of our own.
class LinuxWorkspace final : public Workspace {
public:
  explicit LinuxWorkspace(QString opener = defaultOpener());
  static QString defaultOpener();

  bool openURL(const QString &url) override;
  bool openFile(const QString &path) override;
  std::optional<QString> launch(const QString &bundlePath, const QStringList &arguments) override;
  void activateApp() override {}

private:
  bool open(const QString &argument);
  QString opener_;
};

} // namespace tessel
