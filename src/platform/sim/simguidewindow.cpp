/*
 * Simulates the guide's window by recording steps, moves and counts in the "guide" store, while
 * the window itself is just an id and a step held in memory. A caller opens, places and closes it;
 * a test acts as the user, and those actions go out through the report calls inherited from
 * GuideWindow. The inspection methods read the store afresh, so they include what other processes
 * recorded.
 */
#include "simguidewindow.h"

#include <QJsonArray>

namespace tessel {

namespace {
QStringList textsOf(const QJsonValue &v) {
  QStringList out;
  for (const auto &e : v.toArray()) out << e.toString();
  return out;
}
} // namespace

void SimGuideWindow::count(const QString &key) const {
  store_.update([&key](QJsonObject &o) {
    o.insert(key, o.value(key).toInt() + 1);
    return true;
  });
}

void SimGuideWindow::append(const QString &key, const QString &value) const {
  store_.update([&](QJsonObject &o) {
    QJsonArray a = o.value(key).toArray();
    a.append(value);
    o.insert(key, a);
    return true;
  });
}

// The step is recorded even when no window results. An open window is reused without reading the
// mode again: under "stayOpen", open("before") and then open("settings") both return 1, and
// "opens" stays at 1.
quint64 SimGuideWindow::open(const QString &step) {
  append(QStringLiteral("steps"), step);
  if (window_ == 0) {
    if (store_.load().value(QStringLiteral("mode")).toString() != QLatin1String("stayOpen")) return 0;
    window_ = ++lastWindow_;
    count(QStringLiteral("opens"));
  }
  step_ = step;
  return window_;
}

void SimGuideWindow::place(Placement where) {
  if (window_ == 0) return;
  append(QStringLiteral("placements"), placementName(where));
}

void SimGuideWindow::close() {
  count(QStringLiteral("closes"));
  window_ = 0;
}

void SimGuideWindow::setStaysOpen(bool stays) {
  store_.set(QStringLiteral("mode"), stays ? QStringLiteral("stayOpen") : QStringLiteral("closeAtOnce"));
}

bool SimGuideWindow::userClose() {
  if (window_ == 0) return false;
  // Cleared before the report, so that a handler asking isOpen() already sees false and can open a
  // new window.
  const quint64 closed = std::exchange(window_, 0);
  count(QStringLiteral("userCloses"));
  reportClosedByUser(closed);
  return true;
}

bool SimGuideWindow::pressContinue() {
  // step_ keeps its value after the window has closed, so the window_ test is needed as well.
  if (window_ == 0 || step_ != QLatin1String("before")) return false;
  reportContinue();
  return true;
}

bool SimGuideWindow::pressSettings() {
  if (window_ == 0 || step_ != QLatin1String("settings")) return false;
  reportSettings();
  return true;
}

QStringList SimGuideWindow::steps() const { return textsOf(store_.load().value(QStringLiteral("steps"))); }
QStringList SimGuideWindow::placements() const { return textsOf(store_.load().value(QStringLiteral("placements"))); }
int SimGuideWindow::opens() const { return store_.load().value(QStringLiteral("opens")).toInt(); }
int SimGuideWindow::closes() const { return store_.load().value(QStringLiteral("closes")).toInt(); }
int SimGuideWindow::userCloses() const { return store_.load().value(QStringLiteral("userCloses")).toInt(); }

} // namespace tessel
