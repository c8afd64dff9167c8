#pragma once
#include <QStringList>

class QIODevice;

namespace tessel {
class VPNController;
}

namespace tessel::cli {

// `tesselctl exclusions [add domain|cidr VALUE]`; `args` are the words after "exclusions".
//   (none)                  prints the user's exclusions as the JSON of "overrides.json"; exit 0
//   add KIND VALUE          cleans and checks VALUE as the add sheet does; valid: adds it through the
//                           controller and prints the exclusions, exit 0; invalid: a message on stderr,
//                           nothing added, exit 2; no state folder took the file: the error on stderr,
//                           nothing printed, exit 1
// Anything else is a usage error (exit 2). Run it on a controller whose start-up has settled, so that
// a connected tunnel gets the new entry at once.
int exclusionsCommand(VPNController &c, const QStringList &args);
// The same, writing to the given devices instead of stdout and stderr.
int exclusionsCommand(VPNController &c, const QStringList &args, QIODevice &out, QIODevice &err);

} // namespace tessel::cli
