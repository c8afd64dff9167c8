#pragma once
// The state and the actions of the main window's content: which screen shows (home, the update screen
// in its place while an update is required, or the last pushed screen), the power button's state and
// action, the traffic refresh while connected and shown, the activation sequence, the report composer
// and the cards, the update run, support mail and the add-exclusion sheet's flag. It works only through
// the controller's view interface, so screenshots run it on a stand-in. The window makes a new one each
// time it opens: everything here starts afresh then, and the tasks it started end with it. Main thread.
#include "core/controller/controllerview.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace tessel {

class ContentModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(tessel::ControllerView *vpn READ vpn WRITE setVpn NOTIFY vpnChanged)
  // The pushed screens ("lists"); empty: home.
  Q_PROPERTY(QStringList path READ path NOTIFY pathChanged)
  // What the window shows: "home", "update" (instead of home while updateRequired) or the last pushed
  // screen.
  Q_PROPERTY(QString screen READ screen NOTIFY screenChanged)
  // Set by the window: the home screen is on screen (the window shown, not minimised, home in front).
  // The traffic refresh runs only while this is true and the tunnel is connected.
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
  // The add-exclusion sheet is presented (the sheet sets it back to false when it closes).
  Q_PROPERTY(bool showingAdd READ showingAdd WRITE setShowingAdd NOTIFY showingAddChanged)

  // What a new add-exclusion sheet starts from (screenshots only): a map with any of "kind", "value",
  // "invalid"; empty in the application.
  Q_PROPERTY(QVariantMap sheetPreset READ sheetPreset NOTIFY sheetPresetChanged)

  // ---- power button ----
  // An intent pending, or preparing, or status 2, 4 or 5.
  Q_PROPERTY(bool busy READ busy NOTIFY powerChanged)
  // "busy", "connected" (status 3 and not busy) or "off".
  Q_PROPERTY(QString power READ power NOTIFY powerChanged)
  // True for 40 ms from each change of the status to connected (the button's bounce springs back from
  // it); once per transition.
  Q_PROPERTY(bool connectedKick READ connectedKick NOTIFY connectedKickChanged)

  // ---- problem reports ----
  // hasKey and (more than 2 cards or reportSlots > 2).
  Q_PROPERTY(bool atReportLimit READ atReportLimit NOTIFY reportBlockChanged)
  // The composer is open, or hasKey, or there are cards.
  Q_PROPERTY(bool showsReportBlock READ showsReportBlock NOTIFY reportBlockChanged)
  // The button "report.button" shows (composer closed and hasKey).
  Q_PROPERTY(bool showsReportButton READ showsReportButton NOTIFY reportBlockChanged)
  Q_PROPERTY(bool reporting READ reporting NOTIFY reportingChanged)
  Q_PROPERTY(QString reportText READ reportText WRITE setReportText NOTIFY reportTextChanged)
  Q_PROPERTY(bool reportSending READ reportSending NOTIFY reportSendingChanged)
  // Not sending and the trimmed text not empty.
  Q_PROPERTY(bool canSendReport READ canSendReport NOTIFY canSendReportChanged)
  // One map per card in stored order: id, confirmed, pending, title ("report.sent" / "report.processed"
  // text), detail (answered: the note, else the confirmed/rejected text; pending: ""), line (cardLine()).
  Q_PROPERTY(QVariantList cards READ cards NOTIFY cardsChanged)

  // ---- update screen ----
  Q_PROPERTY(bool updateBusy READ updateBusy NOTIFY updateBusyChanged)
  // The last run's failure text; "" when none.
  Q_PROPERTY(QString updateNote READ updateNote NOTIFY updateNoteChanged)

  // ---- notices ----
  // The error line's text: lastError when present and not empty, else "".
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)

public:
  explicit ContentModel(QObject *parent = nullptr);
  ~ContentModel() override;

  ControllerView *vpn() const { return vpn_; }
  // Once, before use (the window sets it at creation).
  void setVpn(ControllerView *vpn);

  QStringList path() const { return path_; }
  QString screen() const;
  bool shown() const { return shown_; }
  void setShown(bool on);
  bool showingAdd() const { return showingAdd_; }
  void setShowingAdd(bool on);
  QVariantMap sheetPreset() const { return sheetPreset_; }

  bool busy() const;
  QString power() const;
  bool connectedKick() const { return connectedKick_; }

  bool atReportLimit() const;
  bool showsReportBlock() const;
  bool showsReportButton() const;
  bool reporting() const { return reporting_; }
  QString reportText() const { return reportText_; }
  void setReportText(const QString &text);
  bool reportSending() const { return reportSending_; }
  bool canSendReport() const;
  QVariantList cards() const;

  bool updateBusy() const { return updateBusy_; }
  QString updateNote() const { return updateNote_.value_or(QString()); }
  QString errorText() const;

  // A card's line: its text, then " · " and the day of `at` ("d MMMM", ru_RU, local time) when `at` > 0
  // and a representable moment; the text alone otherwise.
  static QString cardLine(const QString &text, double at);

  // ---- actions ----
  // The power button: connected or busy → disconnect; otherwise connect.
  Q_INVOKABLE void toggleTunnel();
  // Navigation: push a screen ("lists"); back pops the last one (nothing when at home).
  Q_INVOKABLE void push(const QString &screen);
  Q_INVOKABLE void back();
  // The window became active: the controller's activation sequence (joined to a run in flight).
  Q_INVOKABLE void activated();
  // The header menu's support item.
  Q_INVOKABLE void composeSupport();
  // The update screen's button: nothing while a run is under way; else busy, note cleared, one run,
  // then not busy and the run's note.
  Q_INVOKABLE void openUpdate();
  // The report button: nothing at the limit; else reportError cleared and the composer opened.
  Q_INVOKABLE void openComposer();
  // The composer's close button: closed, text and reportError cleared.
  Q_INVOKABLE void closeComposer();
  // The composer's send button (nothing unless canSendReport): on success the text is cleared, the
  // composer closes and the answers are fetched 8 times, 4 s apart.
  Q_INVOKABLE void sendReport();
  // A card's close button.
  Q_INVOKABLE void closeCard(const QString &id);

  // Sets view-local fields from a JSON object (screenshots): "path" (array of screen names), "showingAdd",
  // "reporting", "reportText", "reportSending", "updateBusy", "updateNote" (text or null), "sheet" (an
  // object with "kind", "value" (texts) and "invalid" (true or false): sheetPreset). Unknown keys
  // or values of the wrong kind: the error text; empty on success.
  Q_INVOKABLE QString apply(const QJsonObject &view);

Q_SIGNALS:
  void vpnChanged();
  void pathChanged();
  void screenChanged();
  void shownChanged();
  void showingAddChanged();
  void sheetPresetChanged();
  void powerChanged();
  void connectedKickChanged();
  void reportBlockChanged();
  void reportingChanged();
  void reportTextChanged();
  void reportSendingChanged();
  void canSendReportChanged();
  void cardsChanged();
  void updateBusyChanged();
  void updateNoteChanged();
  void errorTextChanged();

private:
  // The tunnel status changed (a new value): the kick on a change to connected, the traffic loop
  // restarted.
  void statusMoved();
  // Ends the traffic loop running (if any) and starts a new one while connected and shown.
  void restartTraffic();
  QCoro::Task<> trafficLoop(quint64 generation);
  QCoro::Task<> sendRun(QString text);
  QCoro::Task<> updateRun();
  // Each sets its state and announces it with what depends on it.
  void setReportSending(bool on);
  void setReporting(bool on);
  void setUpdateBusy(bool on);
  void setUpdateNote(std::optional<QString> note);

  QPointer<ControllerView> vpn_;
  // The status last seen: re-notification of the same value is no change.
  int lastStatus_ = 0;
  // Bumped to cancel: a loop or timer of an older generation ends without acting.
  quint64 trafficGeneration_ = 0;
  quint64 kickGeneration_ = 0;
  QStringList path_;
  bool shown_ = false;
  bool showingAdd_ = false;
  QVariantMap sheetPreset_;
  bool connectedKick_ = false;
  bool reporting_ = false;
  QString reportText_;
  bool reportSending_ = false;
  bool updateBusy_ = false;
  std::optional<QString> updateNote_;
};

} // namespace tessel
