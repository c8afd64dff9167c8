#include "start.h"

#include "core/login/launchatlogin.h"
#include "core/takeover/takeover.h"
#include "core/util/json.h"
#include "platform/platform.h"
#include "platform/sim/simbackends.h"

#include <cstdio>

namespace tessel::cli {

namespace {

// The alerts of one run, answered from a list; -1 once it is used up.
class ScriptedAlerts final : public Alerts {
public:
  explicit ScriptedAlerts(QList<int> answers) : answers_(std::move(answers)) {}
  int run(const QString &, const QString &, const QStringList &) override {
    return answers_.isEmpty() ? -1 : answers_.takeFirst();
  }

private:
  QList<int> answers_;
};

} // namespace

std::optional<StartOptions> startOptions(const QStringList &args) {
  StartOptions o;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &a = args.at(i);
    if (a == QLatin1String("--answer") && i + 1 < args.size() &&
        (args.at(i + 1) == QLatin1String("first") || args.at(i + 1) == QLatin1String("second"))) {
      o.answer = args.at(++i) == QLatin1String("first") ? 0 : 1;
    } else if (a == QLatin1String("-show-window")) {
      o.showWindow = true;
    } else if (a != QLatin1String(Takeover::kNoInstallArgument) && a != QLatin1String("-opened-at-login")) {
      return std::nullopt;
    }
  }
  return o;
}

int startCommand(Platform &platform, const QStringList &args) {
  const auto options = startOptions(args);
  if (!options) {
    std::fputs("usage: tesselctl start [--answer first|second] [-no-install] [-show-window] [-opened-at-login]\n",
               stderr);
    return 2;
  }
  const int answer = options->answer;
  const bool showWindow = options->showWindow;
  // The install offer, then the failure notice's one button.
  const QList<int> answers{answer, 0};
  ScriptedAlerts scripted(answers);
  Alerts *alerts = &scripted;
  // The simulated system records the alerts it is asked (alerts.json); the Linux backends have no alert
  // window yet, so there the command answers them itself.
  auto *sim = platform.kind == QLatin1String("sim") ? dynamic_cast<SimAlerts *>(platform.alerts.get()) : nullptr;
  if (sim) {
    sim->setAnswers(answers);
    alerts = sim;
  }

  Takeover takeover(platform, alerts);
  bool ended = takeover.closeOld() == Takeover::Outcome::End;
  if (!ended) {
    (void)platform.launch->openedAtLogin();
    ended = takeover.installIfNeeded() == Takeover::Outcome::End;
  }
  if (!ended) LaunchAtLogin::apply(platform);

  Json shown = Json::array();
  for (const Takeover::AlertShown &a : takeover.alertsShown())
    shown.push_back(Json{{"title", json::s(a.titleKey)},
                         {"text", json::s(a.textKey)},
                         {"buttons", json::strings(a.buttonKeys)},
                         {"chosen", a.chosen}});
  const QByteArray out = json::encode(Json{{"tookOver", takeover.tookOver()},
                                           {"ended", ended},
                                           {"exitStatus", ended ? Json(Takeover::kEndStatus) : Json(nullptr)},
                                           {"alerts", shown},
                                           {"openWindow", !ended && (takeover.tookOver() || showWindow)},
                                           {"openedAtLogin", platform.launch->openedAtLogin()},
                                           {"locked", takeover.holdsLock()}}) +
                         '\n';
  std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
  std::fflush(stdout);
  return 0;
}

} // namespace tessel::cli
