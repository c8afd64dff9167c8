#include "reportinbox.h"

#include "core/log/vpnlog.h"
#include "core/net/api.h"
#include "core/net/clientbuild.h"
#include "core/net/serviceorigin.h"
#include "core/state/appfiles.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <algorithm>
#include <climits>

namespace tessel {

using namespace std::chrono_literals;

ReportReady ReportReady::fromJson(const Json &j) {
  json::requireObject(j);
  return ReportReady{json::req<QString>(j, "id"), json::req<QString>(j, "text"), json::req<bool>(j, "confirmed"),
                     json::req<QStringList>(j, "domains"), json::req<QString>(j, "trace")};
}

ReportSubmit ReportSubmit::fromJson(const Json &j) {
  json::requireObject(j);
  return ReportSubmit{json::req<QString>(j, "id"), json::req<QString>(j, "status"), json::req<qint64>(j, "slots")};
}

ReportBox ReportBox::fromJson(const Json &j) {
  json::requireObject(j);
  return ReportBox{json::req<qint64>(j, "slots"), json::req<std::vector<ReportReady>>(j, "items")};
}

namespace {

// The lock of one read-modify-write: this process's report lock, then the state lock of all processes.
struct Held {
  std::lock_guard<std::mutex> inProcess{ReportInbox::lock()};
  AppFiles::Exclusive acrossProcesses;
};

// The stored value for a change: the read rule's copy, `empty` when no folder has one that decodes. A
// copy that does not decode is moved aside (never lost), so the change can be written again.
template <class T> std::optional<T> readForChange(const QString &name) {
  return AppFiles::readForRewrite<T>(name).value_or(T{});
}

template <class T> bool writeFile(const T &value, const QString &name) {
  try {
    AppFiles::write(value, name);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

// Outside texts go into event details on one line, so they cannot make log lines of their own.
QString oneLine(QString s) {
  s.replace(QLatin1Char('\r'), QLatin1Char(' '));
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return s;
}

QString trimSpacesAndTabs(const QString &s) {
  qsizetype from = 0, to = s.size();
  while (from < to && (s.at(from) == QLatin1Char(' ') || s.at(from) == QLatin1Char('\t'))) ++from;
  while (to > from && (s.at(to - 1) == QLatin1Char(' ') || s.at(to - 1) == QLatin1Char('\t'))) --to;
  return s.mid(from, to - from);
}

int slotCount(qint64 slots) { return int(std::clamp<qint64>(slots, 0, INT_MAX)); }

API::Request reportRequest(const Platform &platform, const QString &path, const QString &key, QByteArray method,
                           QByteArray body = {}) {
  const TesselAPI api(platform.settings);
  const bool hasBody = !body.isEmpty();
  API::Request request = api.request(api.at(path), std::move(method), std::move(body));
  request.setTimeout(12s);
  request.maxBodyBytes = ReportInbox::kAnswerCap;
  // Measured on the platform clock (the platform outlives every transfer it starts).
  request.clock = platform.clock.get();
  request.setHeader(QByteArrayLiteral("X-Tessel-Key"), key.toUtf8());
  if (hasBody) request.setHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
  ClientBuild::stamp(*platform.bundle, request.http);
  return request;
}

// The requests are made outside the coroutines: GCC mishandles string literals in a coroutine's frame.
API::Request idRequest(const Platform &platform, const QString &path, const QString &key, const QString &id) {
  return reportRequest(platform, QStringLiteral("reports/") + path, key, "POST",
                       json::encode(Json{{"id", json::s(id)}}));
}
API::Request submitRequest(const Platform &platform, const QString &key, const QString &text) {
  return reportRequest(platform, QStringLiteral("reports"), key, "POST", json::encode(Json{{"text", json::s(text)}}));
}
API::Request listRequest(const Platform &platform, const QString &key) {
  return reportRequest(platform, QStringLiteral("reports"), key, "GET");
}

using Sent = API::Attempt;

// Pinned to the stored profile's certificate, when it names one.
QCoro::Task<Sent> sendReport(API::Request request) {
  auto pin = API::pin(request, AppFiles::read<VPNProfile>(VPNProfile::kFile));
  co_return co_await API::attempt(std::move(request), std::move(pin));
}

// Only the platform is used, so a run may outlive the inbox that started it.
QCoro::Task<bool> postTo(Platform &platform, QString key, QString path, QString id) {
  const Sent sent = co_await sendReport(idRequest(platform, path, key, id));
  co_return sent.result &&sent.result->response.status == 200;
}

QCoro::Task<> releaseRun(QPointer<ReportInbox> inbox, Platform &platform, QString key, QString id) {
  bool released = false;
  for (int attempt = 1; attempt <= 3 && !released; ++attempt) {
    if (attempt > 1) co_await platform.clock->sleep(1s, inbox ? inbox.data() : nullptr);
    released = co_await postTo(platform, key, QStringLiteral("dismiss"), id);
  }
  VPNLog::event(released ? QStringLiteral("report.dismiss") : QStringLiteral("report.dismiss.fail"),
                QStringLiteral("id=") + oneLine(id));
}

} // namespace

ReportInbox::ReportInbox(Platform &platform, QObject *parent) : QObject(parent), platform_(platform) {}

std::mutex &ReportInbox::lock() {
  static std::mutex m;
  return m;
}

std::vector<ReportCard> ReportInbox::read() const {
  std::lock_guard<std::mutex> g(lock());
  return AppFiles::read<ListOf<ReportCard>>(kFile).value_or(ListOf<ReportCard>{}).items;
}

QStringList ReportInbox::closed() const {
  std::lock_guard<std::mutex> g(lock());
  return AppFiles::read<QStringList>(kClosedFile).value_or(QStringList{});
}

QString ReportInbox::deviceKey(const std::optional<VPNProfile> &profile, const QString &accessKey) {
  if (profile && !profile->listToken.isEmpty()) return profile->listToken;
  return accessKey;
}

QString ReportInbox::line(const ReportCard &card) {
  const double at = ReportCard::usableAt(card.at);
  if (!(at > 0)) return card.text;
  const QDateTime when = QDateTime::fromSecsSinceEpoch(qint64(at)).toLocalTime();
  return card.text + QStringLiteral(" \u00B7 ") +
         QLocale(QStringLiteral("ru_RU")).toString(when, QStringLiteral("d MMMM"));
}

QCoro::Task<bool> ReportInbox::submit(QString key, QString text) {
  QPointer<ReportInbox> self(this);
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty() || key.isEmpty()) {
    Q_EMIT errorChanged(qtTrId("report.fail"));
    co_return false;
  }
  VPNLog::event(QStringLiteral("report.send"), QStringLiteral("text=") + oneLine(trimmed));
  const Sent sent = co_await sendReport(submitRequest(platform_, key, trimmed));
  if (!self) co_return false;
  if (!sent.result) {
    Q_EMIT errorChanged(qtTrId("report.fail"));
    VPNLog::event(QStringLiteral("report.fail"), QStringLiteral("err=") + sent.error);
    co_return false;
  }
  const int status = sent.result->response.status;
  if (status == 200) {
    // An answer without its record still means the report arrived; its card comes with the answer.
    if (const auto submitted = json::decode<ReportSubmit>(sent.result->body)) {
      const int slots = slotCount(submitted->slots);
      Q_EMIT slotsReported(slots);
      stage(submitted->id, trimmed);
      Q_EMIT cardsRead(read());
      VPNLog::event(QStringLiteral("report.queued"),
                    QStringLiteral("id=%1 slots=%2").arg(oneLine(submitted->id)).arg(slots));
    }
    Q_EMIT errorChanged(QString());
    co_return true;
  }
  if (status == 429) {
    Q_EMIT slotsReported(kSlotLimit);
    Q_EMIT errorChanged(qtTrId("report.limit"));
    VPNLog::event(QStringLiteral("report.limit"));
    co_return false;
  }
  Q_EMIT errorChanged(qtTrId("report.fail"));
  VPNLog::event(QStringLiteral("report.fail"), QStringLiteral("http=%1").arg(status));
  co_return false;
}

QCoro::Task<> ReportInbox::refresh(QString key) {
  QPointer<ReportInbox> self(this);
  if (key.isEmpty()) co_return;
  const Sent sent = co_await sendReport(listRequest(platform_, key));
  if (!self || !sent.result || sent.result->response.status != 200) co_return;
  const auto box = json::decode<ReportBox>(sent.result->body);
  if (!box) co_return;
  Q_EMIT slotsReported(slotCount(box->slots));
  // Answers whose card is not on disk are not acknowledged: the service sends them again.
  QStringList acks;
  const std::vector<Take> taken = takeAll(box->items);
  for (size_t i = 0; i < taken.size(); ++i)
    if (taken[i] != Take::WriteFailed) acks.append(box->items[i].id);
  Q_EMIT answersTaken();
  Q_EMIT cardsRead(read());
  Platform &platform = platform_;
  for (const QString &id : acks) (void)co_await postTo(platform, key, QStringLiteral("ack"), id);
}

void ReportInbox::dismiss(QString key, QString id, int slotsInUse) {
  remove(id);
  Q_EMIT cardsRead(read());
  Q_EMIT slotsReported(std::max(0, slotsInUse - 1));
  if (key.isEmpty()) return;
  ++releases_;
  // Runs on by itself (its state lives in the coroutine's parameters); the count goes down when it
  // ends, while the inbox still exists.
  [](QPointer<ReportInbox> inbox, Platform &platform, QString k, QString i) -> QCoro::Task<> {
    co_await releaseRun(inbox, platform, k, i);
    if (!inbox) co_return;
    --inbox->releases_;
    Q_EMIT inbox->releaseEnded(i);
  }(QPointer<ReportInbox>(this), platform_, std::move(key), std::move(id));
}

QCoro::Task<> ReportInbox::releaseSlot(QString key, QString id) {
  co_await releaseRun(QPointer<ReportInbox>(this), platform_, std::move(key), std::move(id));
}

QCoro::Task<bool> ReportInbox::post(QString key, QString path, QString id) {
  co_return co_await postTo(platform_, std::move(key), std::move(path), std::move(id));
}

void ReportInbox::stage(const QString &id, const QString &text) {
  Held held;
  if (AppFiles::read<QStringList>(kClosedFile).value_or(QStringList{}).contains(id)) return;
  auto cards = readForChange<ListOf<ReportCard>>(kFile);
  if (!cards) return;
  if (std::any_of(cards->items.begin(), cards->items.end(), [&](const ReportCard &c) { return c.id == id; })) return;
  cards->items.push_back(ReportCard{id, text, false, true, platform_.clock->nowSeconds(), QString()});
  (void)writeFile(*cards, kFile);
}

ReportInbox::Take ReportInbox::take(const ReportReady &ready) { return takeAll({ready}).front(); }

std::vector<ReportInbox::Take> ReportInbox::takeAll(const std::vector<ReportReady> &answers) {
  std::vector<Take> outcome(answers.size(), Take::Ignored);
  {
    // One read and one write of the cards for the whole answer, under the lock.
    Held held;
    const QStringList closed = AppFiles::read<QStringList>(kClosedFile).value_or(QStringList{});
    auto cards = readForChange<ListOf<ReportCard>>(kFile);
    bool changed = false;
    for (size_t i = 0; i < answers.size(); ++i) {
      const ReportReady &ready = answers[i];
      if (closed.contains(ready.id)) continue;
      if (!cards) {
        outcome[i] = Take::WriteFailed;
        continue;
      }
      auto &items = cards->items;
      const auto it = std::find_if(items.begin(), items.end(), [&](const ReportCard &c) { return c.id == ready.id; });
      if (it != items.end() && !it->pending) continue;
      const QString note = ready.trace.trimmed();
      if (it != items.end()) {
        it->pending = false;
        it->confirmed = ready.confirmed;
        it->note = note;
        if (!ready.text.isEmpty()) it->text = ready.text;
      } else {
        items.push_back(ReportCard{ready.id, ready.text, ready.confirmed, false, platform_.clock->nowSeconds(), note});
      }
      outcome[i] = Take::Stored;
      changed = true;
    }
    if (changed && !writeFile(*cards, kFile))
      for (Take &t : outcome)
        if (t == Take::Stored) t = Take::WriteFailed;
  }
  static const QRegularExpression lineBreak(QStringLiteral("[\r\n]"));
  for (size_t i = 0; i < answers.size(); ++i) {
    if (outcome[i] != Take::Stored) continue;
    const ReportReady &ready = answers[i];
    for (const QString &piece : ready.trace.split(lineBreak, Qt::SkipEmptyParts)) {
      const QString trimmed = trimSpacesAndTabs(piece);
      if (!trimmed.isEmpty()) VPNLog::event(QStringLiteral("report.trace"), trimmed);
    }
    VPNLog::event(QStringLiteral("report.done"), QStringLiteral("id=%1 confirmed=%2 domains=%3")
                                                     .arg(oneLine(ready.id))
                                                     .arg(ready.confirmed ? 1 : 0)
                                                     .arg(oneLine(ready.domains.join(QLatin1Char(',')))));
    announce(ready);
    platform_.signals_->post(kSignal);
  }
  return outcome;
}

void ReportInbox::remove(const QString &id) {
  {
    Held held;
    if (auto cards = readForChange<ListOf<ReportCard>>(kFile)) {
      auto &items = cards->items;
      const auto before = items.size();
      items.erase(std::remove_if(items.begin(), items.end(), [&](const ReportCard &c) { return c.id == id; }),
                  items.end());
      if (items.size() != before) (void)writeFile(*cards, kFile);
    }
    if (auto ids = readForChange<QStringList>(kClosedFile)) {
      const QStringList before = *ids;
      if (!ids->contains(id)) ids->append(id);
      while (ids->size() > kClosedLimit) ids->removeFirst();
      if (*ids != before) (void)writeFile(*ids, kClosedFile);
    }
  }
  platform_.notifications->remove(QStringLiteral("report.") + id);
}

void ReportInbox::announce(const ReportReady &ready) {
  platform_.notifications->add(QStringLiteral("report.") + ready.id, qtTrId("report.notice.title"),
                               ready.trace.isEmpty() ? ready.text : ready.trace);
}

} // namespace tessel
