// tessel-codesign sign --key PRIVATE.pem [--pubkey HEX] BUNDLE
//   Writes Contents/_CodeSignature/manifest.json and manifest.sig for the team this tool was built with.
//   With --pubkey, refuses a key whose public half is not that one. Exit 0 signed, 1 refused, 2 usage.
// tessel-codesign verify --pubkey HEX BUNDLE
//   Prints {"genuine":bool,"reason":null|"…"}; exit 0 genuine, 1 not, 2 usage.
// The private key is only read, never printed.
#include "platform/linux/manifestsignature.h"
#include "shared/bundlemanifest.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#ifndef TESSEL_TEAM_ID
// Used when the build does not define a team. Both sign and verify take the team from here, and
// there is no option to override it.
#define TESSEL_TEAM_ID "R4T8WQ2MZN"
#endif

namespace {

using namespace tessel;

constexpr int kUsage = 2;

// Returns the exit code so that callers can end with "return usage()". The text goes to stderr,
// leaving stdout to the JSON of verify.
int usage() {
  std::fputs("usage: tessel-codesign sign --key PRIVATE.pem [--pubkey HEX] BUNDLE\n"
             "       tessel-codesign verify --pubkey HEX BUNDLE\n",
             stderr);
  return kUsage;
}

void complain(const QString &text) { std::fprintf(stderr, "tessel-codesign: %s\n", text.toUtf8().constData()); }

// "--name VALUE" pairs, then exactly one bundle path.
bool parse(const QStringList &args, const QStringList &known, std::map<QString, QString> &options, QString &bundle) {
  // Options and the bundle may come in any order. On false, options and bundle may be partly
  // filled, so callers must not go on with them.
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &a = args.at(i);
    if (a.startsWith(QLatin1String("--"))) {
      // Refuses an unknown option, one with no value after it ("--key" as the last word) and one
      // given twice.
      if (!known.contains(a) || i + 1 >= args.size() || options.count(a)) return false;
      // Steps over the value as well, so it is not taken for the bundle on the next round.
      options[a] = args.at(++i);
    } else {
      if (!bundle.isEmpty()) return false;
      bundle = a;
    }
  }
  return !bundle.isEmpty();
}

// The key is loaded and compared with --pubkey before signBundle is called, so a wrong key is
// refused before any signing starts.
int sign(const QStringList &args) {
  std::map<QString, QString> o;
  QString bundle;
  if (!parse(args, {QStringLiteral("--key"), QStringLiteral("--pubkey")}, o, bundle) ||
      !o.count(QStringLiteral("--key")))
    return usage();
  auto key = codesign::SigningKey::fromPem(o[QStringLiteral("--key")]);
  // fromPem yields either a key or the text of what went wrong; std::get below relies on the text
  // case having returned here.
  if (const auto *why = std::get_if<QString>(&key)) {
    complain(*why);
    return 1;
  }
  const codesign::SigningKey &k = std::get<codesign::SigningKey>(key);
  if (o.count(QStringLiteral("--pubkey"))) {
    const auto expected = codesign::publicKeyFromHex(o[QStringLiteral("--pubkey")]);
    // Unreadable hex is a mistake in the command line and exits with 2, whereas a readable key
    // that does not match exits with 1.
    if (!expected) return usage();
    if (*expected != k.publicKey()) {
      complain(QStringLiteral("the private key does not belong to the public key given"));
      return 1;
    }
  }
  // The result is the reason for a refusal; an empty one means the bundle was signed.
  if (auto why = codesign::signBundle(bundle, QStringLiteral(TESSEL_TEAM_ID), k)) {
    complain(QStringLiteral("refused to sign %1: %2").arg(bundle, *why));
    return 1;
  }
  return 0;
}

int verify(const QStringList &args) {
  std::map<QString, QString> o;
  QString bundle;
  if (!parse(args, {QStringLiteral("--pubkey")}, o, bundle) || !o.count(QStringLiteral("--pubkey"))) return usage();
  const auto key = codesign::publicKeyFromHex(o[QStringLiteral("--pubkey")]);
  if (!key) return usage();
  // No reason means genuine, so the JSON fields and the exit code all come from this one value and
  // cannot disagree.
  const auto reason = ManifestSignature(*key, QStringLiteral(TESSEL_TEAM_ID)).check(bundle);
  const nlohmann::ordered_json out{{"genuine", !reason},
                                   {"reason", reason ? nlohmann::ordered_json(reason->toStdString()) : nullptr}};
  std::printf("%s\n", out.dump().c_str());
  return reason ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  // Must come before takeFirst, which needs a list that is not empty. Removing the command leaves
  // parse with just the options and the bundle.
  if (args.isEmpty()) return usage();
  const QString command = args.takeFirst();
  if (command == QLatin1String("sign")) return sign(args);
  if (command == QLatin1String("verify")) return verify(args);
  return usage();
}
