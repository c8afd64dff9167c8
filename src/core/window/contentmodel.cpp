/*
 * Turns the controller's state into what the main window shows, and button presses into controller
 * calls. Values such as power, screen and cards are computed on read, so the signals forwarded in
 * setVpn() are what makes the window read them again. Traffic, sending and the update run as
 * detached coroutines that can outlive the model: after each wait they test a QPointer to it
 * before touching members, and the traffic loop also compares a generation number. setVpn() has to
 * come first, since the actions that need a controller do nothing without one.
 */
#include "contentmodel.h"

#include "platform/clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QLocale>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

namespace tessel {

using namespace std::chrono_literals;

namespace {
// The activation sequence runs on by itself; the controller may be gone before it begins.
QCoro::Task<> activate(QPointer<ControllerView> vpn) {
  if (vpn) co_await vpn->becomeActive();
}
} // namespace

ContentModel::ContentModel(QObject *parent) : QObject(parent) {}
ContentModel::~ContentModel() = default;

void ContentModel::setVpn(ControllerView *vpn) {
  if (vpn_ == vpn) return;
  // Without this the previous controller's signals would go on driving this model.
  if (vpn_) QObject::disconnect(vpn_, nullptr, this, nullptr);
  vpn_ = vpn;
  if (vpn_) {
    for (auto signal :
         {&ControllerView::statusChanged, &ControllerView::intentChanged, &ControllerView::preparingChanged})
      QObject::connect(vpn_, signal, this, &ContentModel::powerChanged);
    QObject::connect(vpn_, &ControllerView::updateRequiredChanged, this, &ContentModel::screenChanged);
    for (auto signal :
         {&ControllerView::profileChanged, &ControllerView::reportsChanged, &ControllerView::reportSlotsChanged})
      QObject::connect(vpn_, signal, this, &ContentModel::reportBlockChanged);
    QObject::connect(vpn_, &ControllerView::reportsChanged, this, &ContentModel::cardsChanged);
    QObject::connect(vpn_, &ControllerView::lastErrorChanged, this, &ContentModel::errorTextChanged);
    // Connected after powerChanged on the same signal, so the button's state is announced before
    // the kick.
    QObject::connect(vpn_, &ControllerView::statusChanged, this, &ContentModel::statusMoved);
    // Taken over silently: attaching to a tunnel that is already connected gives no kick.
    lastStatus_ = vpn_->status();
  }
  // Also needed when vpn is null, since the new generation is what stops a loop begun for the old
  // controller.
  restartTraffic();
  Q_EMIT vpnChanged();
  Q_EMIT powerChanged();
  Q_EMIT screenChanged();
  Q_EMIT reportBlockChanged();
  Q_EMIT cardsChanged();
  Q_EMIT errorTextChanged();
}

QString ContentModel::screen() const {
  // A pushed screen wins over a required update: with path ["lists"] the window stays on "lists",
  // and "update" appears once back() empties the path.
  if (!path_.isEmpty()) return path_.last();
  return vpn_ && vpn_->updateRequired() ? QStringLiteral("update") : QStringLiteral("home");
}

void ContentModel::setShown(bool on) {
  if (on == shown_) return;
  shown_ = on;
  Q_EMIT shownChanged();
  restartTraffic();
}

void ContentModel::statusMoved() {
  if (!vpn_) return;
  const int status = vpn_->status();
  if (status == lastStatus_) return;
  lastStatus_ = status;
  if (status == 3) {
    // If the status goes 3, 2, 3 within 40 ms, the first timer holds generation 1 while the
    // counter is at 2, so it leaves the flag alone and the second timer gives the new kick its
    // full time.
    const quint64 generation = ++kickGeneration_;
    connectedKick_ = true;
    Q_EMIT connectedKickChanged();
    vpn_->clock().singleShot(40ms, this, [this, generation] {
      if (generation != kickGeneration_) return;
      connectedKick_ = false;
      Q_EMIT connectedKickChanged();
    });
  }
  restartTraffic();
}

void ContentModel::restartTraffic() {
  // Bumped before the condition is tested, so a call that starts nothing still ends the running
  // loop. That loop notices at its next check, not at once.
  const quint64 generation = ++trafficGeneration_;
  if (vpn_ && shown_ && vpn_->status() == 3) (void)trafficLoop(generation);
}

QCoro::Task<> ContentModel::trafficLoop(quint64 generation) {
  QPointer<ContentModel> self(this);
  // The order matters: self is tested before the members are read through it, because the model
  // may be destroyed while the loop is suspended.
  const auto current = [self, generation] { return self && self->trafficGeneration_ == generation && self->vpn_; };
  while (current()) {
    // The first refresh comes at once on connecting. Each pause starts only after the refresh
    // before it has ended, so a slow one is never overlapped by the next of the same loop.
    co_await vpn_->refreshTraffic();
    if (!current()) co_return;
    // Ends at once when this model goes (the window closed).
    co_await vpn_->clock().sleep(2s, this);
  }
}

void ContentModel::setShowingAdd(bool on) {
  if (on == showingAdd_) return;
  showingAdd_ = on;
  Q_EMIT showingAddChanged();
}

bool ContentModel::busy() const {
  if (!vpn_) return false;
  const int s = vpn_->status();
  return !vpn_->intentVariant().isNull() || vpn_->preparing() || s == 2 || s == 4 || s == 5;
}

QString ContentModel::power() const {
  // Tested before status 3: a connected tunnel with an intent pending reads "busy", not
  // "connected".
  if (busy()) return QStringLiteral("busy");
  if (vpn_ && vpn_->status() == 3) return QStringLiteral("connected");
  return QStringLiteral("off");
}

bool ContentModel::atReportLimit() const {
  // Three cards reach the limit, and so do three slots with fewer cards. Without a key the limit
  // never applies.
  return vpn_ && vpn_->hasKey() && (vpn_->reportsVariant().size() > 2 || vpn_->reportSlots() > 2);
}

bool ContentModel::showsReportBlock() const {
  // Cards keep the block visible even when the key is gone, and an open composer keeps it visible
  // even without a controller.
  return reporting_ || (vpn_ && (vpn_->hasKey() || !vpn_->reportsVariant().isEmpty()));
}

bool ContentModel::showsReportButton() const { return !reporting_ && vpn_ && vpn_->hasKey(); }

void ContentModel::setReportText(const QString &text) {
  if (text == reportText_) return;
  reportText_ = text;
  Q_EMIT reportTextChanged();
  Q_EMIT canSendReportChanged();
}

// Trimming serves only this test, so a text of spaces cannot be sent; sendReport() passes the text
// on as typed.
bool ContentModel::canSendReport() const { return !reportSending_ && !reportText_.trimmed().isEmpty(); }

QVariantList ContentModel::cards() const {
  QVariantList out;
  if (!vpn_) return out;
  for (const QVariant &v : vpn_->reportsVariant()) {
    // Absent keys convert to false or an empty string, so a card without "pending" is shown as
    // processed.
    const QVariantMap card = v.toMap();
    const bool pending = card.value(QStringLiteral("pending")).toBool();
    const bool confirmed = card.value(QStringLiteral("confirmed")).toBool();
    const QString note = card.value(QStringLiteral("note")).toString();
    QString detail;
    // A note takes the place of the verdict text whether or not the report was confirmed; a
    // pending card keeps the detail empty.
    if (!pending) detail = !note.isEmpty() ? note : confirmed ? qtTrId("report.confirmed") : qtTrId("report.rejected");
    out.append(QVariantMap{
        {QStringLiteral("id"), card.value(QStringLiteral("id")).toString()},
        {QStringLiteral("confirmed"), confirmed},
        {QStringLiteral("pending"), pending},
        {QStringLiteral("title"), pending ? qtTrId("report.sent") : qtTrId("report.processed")},
        {QStringLiteral("detail"), detail},
        {QStringLiteral("line"),
         cardLine(card.value(QStringLiteral("text")).toString(), card.value(QStringLiteral("at")).toDouble())},
    });
  }
  return out;
}

QString ContentModel::errorText() const {
  if (!vpn_) return {};
  return vpn_->lastErrorVariant().toString();
}

QString ContentModel::cardLine(const QString &text, double at) {
  // Within what QDateTime represents exactly (the card record already drops what is out of range).
  if (!(at > 0) || at > 253402300799.0) return text;
  // `at` is in seconds: 86400 becomes 86400000 ms, which is 2 January 1970 in UTC. Converting to
  // local time before taking the date lets the day follow the user's zone.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(qint64(at * 1000.0)).toLocalTime();
  return text + QStringLiteral(" \u00B7 ") +
         QLocale(QStringLiteral("ru_RU")).toString(when.date(), QStringLiteral("d MMMM"));
}

void ContentModel::toggleTunnel() {
  if (!vpn_) return;
  // A press while a connection is still being made therefore cancels it instead of asking for it
  // again.
  vpn_->setConnected(!(vpn_->status() == 3 || busy()));
}

// Repeats are kept: pushing "lists" twice takes two back() calls to undo.
void ContentModel::push(const QString &screen) {
  path_.append(screen);
  Q_EMIT pathChanged();
  Q_EMIT screenChanged();
}

void ContentModel::back() {
  if (path_.isEmpty()) return;
  path_.removeLast();
  Q_EMIT pathChanged();
  Q_EMIT screenChanged();
}

void ContentModel::activated() {
  if (vpn_) (void)activate(vpn_);
}
void ContentModel::composeSupport() {
  if (vpn_) vpn_->composeSupport();
}
void ContentModel::openUpdate() {
  if (updateBusy_ || !vpn_) return;
  // Set before the run starts, so a second press is turned away by the check above.
  setUpdateBusy(true);
  setUpdateNote(std::nullopt);
  (void)updateRun();
}

QCoro::Task<> ContentModel::updateRun() {
  QPointer<ContentModel> self(this);
  // vpn_ is read before the coroutine suspends; afterwards the window may have closed, so self is
  // checked before any member is used.
  const std::optional<QString> note = co_await vpn_->runUpdate();
  if (!self) co_return;
  setUpdateBusy(false);
  setUpdateNote(note);
}
void ContentModel::openComposer() {
  if (atReportLimit() || !vpn_) return;
  vpn_->clearReportError();
  setReporting(true);
}
void ContentModel::closeComposer() {
  // Assigned directly, not through setReporting(), so that reportingChanged goes out only after
  // the text and the error are cleared.
  reporting_ = false;
  setReportText(QString());
  if (vpn_) vpn_->clearReportError();
  Q_EMIT reportingChanged();
  Q_EMIT reportBlockChanged();
}
void ContentModel::sendReport() {
  if (!canSendReport() || !vpn_) return;
  (void)sendRun(reportText_);
}

// canSendReport depends on this flag, so both signals are needed for the send button to follow.
void ContentModel::setReportSending(bool on) {
  reportSending_ = on;
  Q_EMIT reportSendingChanged();
  Q_EMIT canSendReportChanged();
}
void ContentModel::setReporting(bool on) {
  reporting_ = on;
  Q_EMIT reportingChanged();
  Q_EMIT reportBlockChanged();
}
void ContentModel::setUpdateBusy(bool on) {
  updateBusy_ = on;
  Q_EMIT updateBusyChanged();
}
void ContentModel::setUpdateNote(std::optional<QString> note) {
  updateNote_ = std::move(note);
  Q_EMIT updateNoteChanged();
}

// The text is taken by value: the frame keeps its own copy across the wait, whatever happens to
// reportText_ meanwhile.
QCoro::Task<> ContentModel::sendRun(QString text) {
  QPointer<ContentModel> self(this);
  // Raised before the first wait, which makes canSendReport() false and blocks a second send.
  setReportSending(true);
  const bool sent = co_await vpn_->submitReport(text);
  if (!self) co_return;
  setReportSending(false);
  // After a failure the composer stays open with its text, ready for another try.
  if (!sent) co_return;
  closeComposer();
  // A quick answer shows within about half a minute; the polling ends with this model.
  for (int i = 0; i < 8; ++i) {
    if (!self->vpn_) co_return;
    // The wait precedes each fetch, so the fetches start about 4 s after sending and the eighth
    // comes after 32 s of waiting plus the time the earlier ones took.
    co_await vpn_->clock().sleep(4s, this);
    if (!self || !self->vpn_) co_return;
    co_await vpn_->refreshReports();
    if (!self) co_return;
  }
}
void ContentModel::closeCard(const QString &id) {
  if (vpn_) vpn_->dismissReport(id);
}

// Keys are checked and set one at a time in the object's sorted order, and the first error stops
// the walk. With {"path": ["lists"], "zoom": 1} the path is already changed when the unknown
// "zoom" is reported.
QString ContentModel::apply(const QJsonObject &view) {
  // Each key: what its value must be (said in the error), whether it is, and what it sets.
  struct Field {
    const char *kind;
    // A plain function pointer, so these checks cannot capture; the setters need this and are
    // therefore std::function.
    bool (*accepts)(const QJsonValue &);
    std::function<void(const QJsonValue &)> set;
  };
  const auto isBool = [](const QJsonValue &v) { return v.isBool(); };
  const auto isText = [](const QJsonValue &v) { return v.isString(); };
  const std::map<QString, Field> fields{
      {QStringLiteral("path"),
       {"an array of screen names",
        [](const QJsonValue &v) {
          const QJsonArray names = v.toArray();
          // toArray() gives an empty array for other kinds, and all_of is true on an empty one, so
          // isArray() has to be asked as well. An empty array is accepted and means home.
          return v.isArray() &&
                 std::all_of(names.begin(), names.end(), [](const QJsonValue &e) { return e.isString(); });
        },
        [this](const QJsonValue &v) {
          path_.clear();
          for (const QJsonValue e : v.toArray()) path_ << e.toString();
          Q_EMIT pathChanged();
          Q_EMIT screenChanged();
        }}},
      {QStringLiteral("reportText"), {"a text", isText, [this](const QJsonValue &v) { setReportText(v.toString()); }}},
      {QStringLiteral("updateNote"),
       {"a text or null", [](const QJsonValue &v) { return v.isString() || v.isNull(); },
        [this](const QJsonValue &v) { setUpdateNote(v.isNull() ? std::nullopt : std::optional(v.toString())); }}},
      {QStringLiteral("showingAdd"),
       {"true or false", isBool, [this](const QJsonValue &v) { setShowingAdd(v.toBool()); }}},
      {QStringLiteral("reporting"),
       {"true or false", isBool, [this](const QJsonValue &v) { setReporting(v.toBool()); }}},
      {QStringLiteral("reportSending"),
       {"true or false", isBool, [this](const QJsonValue &v) { setReportSending(v.toBool()); }}},
      {QStringLiteral("updateBusy"),
       {"true or false", isBool, [this](const QJsonValue &v) { setUpdateBusy(v.toBool()); }}},
      {QStringLiteral("sheet"),
       {"an object", [](const QJsonValue &v) { return v.isObject(); },
        [this](const QJsonValue &v) {
          sheetPreset_ = v.toObject().toVariantMap();
          Q_EMIT sheetPresetChanged();
        }}},
  };
  for (auto it = view.begin(); it != view.end(); ++it) {
    const auto field = fields.find(it.key());
    if (field == fields.end()) return QStringLiteral("unknown key \"view.%1\"").arg(it.key());
    if (!field->second.accepts(it.value()))
      return QStringLiteral("\"view.%1\" must be %2").arg(it.key(), QLatin1String(field->second.kind));
    // The sheet's own fields are checked one by one, for an error that names the field.
    if (it.key() == QLatin1String("sheet")) {
      // Checked before the setter below runs, so a bad field leaves the previous preset whole. For
      // example {"kind": 1} fails with "view.sheet.kind" must be a text.
      const QJsonObject o = it.value().toObject();
      for (auto f = o.begin(); f != o.end(); ++f) {
        const bool text = f.key() == QLatin1String("kind") || f.key() == QLatin1String("value");
        if (!text && f.key() != QLatin1String("invalid"))
          return QStringLiteral("unknown key \"view.sheet.%1\"").arg(f.key());
        if (text ? !f.value().isString() : !f.value().isBool())
          return QStringLiteral("\"view.sheet.%1\" must be %2")
              .arg(f.key(), text ? QStringLiteral("a text") : QStringLiteral("true or false"));
      }
    }
    field->second.set(it.value());
  }
  return {};
}

} // namespace tessel
