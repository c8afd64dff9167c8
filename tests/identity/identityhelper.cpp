// Helper process for the identity tests: another process (another copy of the app, another user's
// session) working on the same shared secret folder. The platform comes from the environment
// (TESSEL_ROOT).
//   identityhelper save VALUE NAME   prints "ready" and waits for a line on stdin; saves, printing
//                                    "linking" and waiting for another line just before the link;
//                                    prints true/false
//   identityhelper secretcheck       the "-secret-check" command
//   identityhelper keychain-read     reads the install identifier from the Secret Service; prints
//                                    ok, notfound or failed
#include "cli/secretcheck.h"
#include "core/identity/keychaininstallid.h"
#include "core/identity/shareddevicesecret.h"
#include "platform/linux/secretkeychain.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  auto platform = tessel::makePlatform(QProcessEnvironment::systemEnvironment(), args);
  tessel::Platform::install(platform.get());
  int rc = 2;
  if (args.size() == 4 && args.at(1) == QLatin1String("save")) {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    tessel::SharedDeviceSecret::testing::setBeforeLink([&line] {
      std::fputs("linking\n", stdout);
      std::fflush(stdout);
      std::getline(std::cin, line);
    });
    const bool saved = tessel::SharedDeviceSecret::save(*platform, args.at(2), args.at(3));
    std::fputs(saved ? "true\n" : "false\n", stdout);
    rc = 0;
  } else if (args.size() == 2 && args.at(1) == QLatin1String("secretcheck")) {
    rc = tessel::cli::secretCheckCommand(*platform);
  } else if (args.size() == 2 && args.at(1) == QLatin1String("keychain-read")) {
    using Status = tessel::Keychain::Status;
    Status st = Status::Failed;
    tessel::SecretKeychain().read(tessel::KeychainInstallID::baseQuery(false), &st);
    std::fputs(st == Status::Ok ? "ok\n" : st == Status::NotFound ? "notfound\n" : "failed\n", stdout);
    rc = 0;
  }
  tessel::Platform::install(nullptr);
  return rc;
}
