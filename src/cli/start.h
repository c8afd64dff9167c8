#pragma once
#include <QStringList>
#include <optional>

namespace tessel {
struct Platform;
}

namespace tessel::cli {

// `tesselctl start [--answer first|second] [-no-install] [-show-window] [-opened-at-login]`: the start-up
// steps of the application shell in its order — Takeover::closeOld, working out "opened at login",
// Takeover::installIfNeeded, and LaunchAtLogin::apply unless the start ended — then prints
// {"tookOver", "ended", "exitStatus": 0 or null, "alerts": [{"title", "text", "buttons", "chosen"}] (the
// text keys), "openWindow" (the start went on and tookOver or "-show-window"), "openedAtLogin"}.
// `--answer` is the answer to the install offer (default "second": cancel); a one-button alert is
// answered with its button. On the simulated system the answers go to "alerts.json" (replacing any
// scripted there) and the alerts are recorded there; elsewhere the command answers them itself. Exit 0,
// also when the start ended; 2 for a usage error.
int startCommand(Platform &platform, const QStringList &args);

// The words of `tesselctl start` read: the answer to the install offer (0 first, 1 second) and
// "-show-window"; none when a word is not one of the command's.
struct StartOptions {
  int answer = 1;
  bool showWindow = false;
};
std::optional<StartOptions> startOptions(const QStringList &args);

} // namespace tessel::cli
