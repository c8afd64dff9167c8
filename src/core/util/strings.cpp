#include "strings.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QPointer>
#include <QTranslator>

// The table is compiled into a resource of the static core library; registering it by name makes sure
// the linker keeps it and that it is registered before the first load, whatever the static-initialiser
// order. Q_INIT_RESOURCE has to be used outside any namespace.
static void registerTableResource() { Q_INIT_RESOURCE(tessel_core_translations); }

namespace tessel::Strings {

namespace {

Q_LOGGING_CATEGORY(lcStrings, "tessel.strings")

// The loaded table. A lookup without a context is an id-based one (qtTrId, qsTrId); when the table has
// no text for it the id would reach the screen, so it is reported.
class Table final : public QTranslator {
public:
  using QTranslator::QTranslator;

  QString translate(const char *context, const char *sourceText, const char *disambiguation, int n) const override {
    QString text = QTranslator::translate(context, sourceText, disambiguation, n);
    if (text.isEmpty() && (!context || !*context) && sourceText && *sourceText)
      qCWarning(lcStrings, "%sno text for id \"%s\"", kWarningPrefix, sourceText);
    return text;
  }
};

QMutex installMutex;
QPointer<Table> installed; // owned by the application; gone with it

} // namespace

bool install() {
  QMutexLocker lock(&installMutex);
  QCoreApplication *app = QCoreApplication::instance();
  if (!app) {
    qCWarning(lcStrings, "%sno application to install into", kWarningPrefix);
    return false;
  }
  if (installed) return true;
  registerTableResource();
  auto *table = new Table(app);
  if (!table->load(QString::fromLatin1(kTableResource)) || table->isEmpty()) {
    qCWarning(lcStrings, "%scannot load %s", kWarningPrefix, kTableResource);
    delete table;
    return false;
  }
  if (!QCoreApplication::installTranslator(table)) {
    qCWarning(lcStrings, "%scannot install %s", kWarningPrefix, kTableResource);
    delete table;
    return false;
  }
  installed = table;
  return true;
}

} // namespace tessel::Strings
