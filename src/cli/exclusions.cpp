/*
 * Prints the user's exclusions as JSON, after adding one if asked. An add passes three checks in
 * order (word count, kind, value) before the controller is touched, and a successful add ends at
 * the same print as a plain listing. The short overload only binds the process streams and hands
 * over to the one that takes devices.
 */
#include "exclusions.h"

#include "core/controller/vpncontroller.h"
#include "core/exclusions/exclusioninput.h"

#include <QFile>
#include <cstdio>

namespace tessel::cli {

namespace {

void line(QIODevice &dev, const QString &text) { dev.write(text.toUtf8() + '\n'); }

int usage(QIODevice &err) {
  line(err, QStringLiteral("usage: tesselctl exclusions\n"
                           "       tesselctl exclusions add domain|cidr VALUE"));
  return 2;
}

} // namespace

int exclusionsCommand(VPNController &c, const QStringList &args, QIODevice &out, QIODevice &err) {
  if (!args.isEmpty()) {
    // Any words at all must be exactly three, so "add domain" without a value ends here with exit
    // 2.
    if (args.size() != 3 || args.at(0) != QLatin1String("add")) return usage(err);
    const QString &kind = args.at(1);
    if (kind != ExclusionInput::kDomain && kind != ExclusionInput::kCidr) {
      line(err, QStringLiteral("tesselctl: unknown kind \"%1\" (use domain or cidr)").arg(kind));
      return usage(err);
    }
    // The cleaned value goes to the controller; the raw word is only quoted back in the message.
    const auto value = ExclusionInput::clean(kind, args.at(2));
    if (!value) {
      line(err, kind == ExclusionInput::kDomain
                    ? QStringLiteral("tesselctl: \"%1\" is not a domain name: two or more labels of letters, "
                                     "digits and hyphens separated by dots, like example.com")
                          .arg(args.at(2))
                    : QStringLiteral("tesselctl: \"%1\" is not an IPv4 range: an address, \"/\" and a prefix "
                                     "length from 0 to 32, like 10.0.0.0/8")
                          .arg(args.at(2)));
      return 2;
    }
    // A result that tests true is the error, so the listing below is reached only without one.
    if (const auto failed = c.addMine(kind, *value, QString())) {
      // Kept in this process's memory only, which ends with the command: not added.
      line(err, QStringLiteral("tesselctl: the exclusion was not saved: ") + failed->description());
      return 1;
    }
  }
  out.write(json::encode(c.overrides().toJson()) + '\n');
  return 0;
}

int exclusionsCommand(VPNController &c, const QStringList &args) {
  QFile out, err;
  (void)out.open(stdout, QIODevice::WriteOnly);
  (void)err.open(stderr, QIODevice::WriteOnly);
  const int rc = exclusionsCommand(c, args, out, err);
  out.flush();
  err.flush();
  return rc;
}

} // namespace tessel::cli
